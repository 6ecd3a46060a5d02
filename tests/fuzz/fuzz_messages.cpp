// Message builders over arbitrary names, sizes, rates and frames: the JSON
// is always well-formed, at most 511 bytes, carries exactly the values it
// was given, and shortens only the name, at a whole escape or character;
// hello, metadata and frame headers agree with their buffers.
#include "server/colorspace.h"
#include "server/messages.h"
#include "tools/halvex-recv/stream_parser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what, const std::string& json) {
  std::fprintf(stderr, "messages: %s\n  json (%zu bytes): ", what, json.size());
  for (unsigned char c : json) {
    if (c >= 0x20 && c < 0x7f) std::fputc(c, stderr);
    else std::fprintf(stderr, "\\x%02x", c);
  }
  std::fputc('\n', stderr);
  std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  uint8_t byte() { return at < n ? p[at++] : 0; }
  uint64_t bytes(int k) {
    uint64_t v = 0;
    for (int i = 0; i < k; ++i) v |= uint64_t(byte()) << (8 * i);
    return v;
  }
};

// Length of the well-formed UTF-8 sequence at s[i], 0 if there is none.
size_t utf8Length(const std::string& s, size_t i) {
  const uint8_t c = uint8_t(s[i]);
  int more;
  uint32_t cp, min;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) more = 1, cp = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) more = 2, cp = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) more = 3, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (s.size() - i - 1 < size_t(more)) return 0;
  for (int k = 1; k <= more; ++k) {
    const uint8_t d = uint8_t(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return size_t(more) + 1;
}

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

struct Member {
  std::string key, value;  // value: unescaped string, or the number's text
  bool isString;
};

// Strict RFC 8259 reader for the one flat object the builder makes.
// Bytes of 0x80 and above are taken as they are; UTF-8 is judged apart.
struct Json {
  const std::string& s;
  size_t i = 0;
  std::vector<Member> members;

  bool string(std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      const uint8_t c = uint8_t(s[i++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (i >= s.size()) return false;
      const char e = s[i++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          // The builder never writes \u; accept its form only.
          for (int k = 0; k < 4; ++k, ++i)
            if (i >= s.size() || !std::isxdigit(uint8_t(s[i]))) return false;
          out += '?';
          break;
        default: return false;
      }
    }
    return false;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool number(std::string& out) {
    const size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    if (s[i] == '0') ++i;
    else while (i < s.size() && digit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size() || !digit(s[i])) return false;
      while (i < s.size() && digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size() || !digit(s[i])) return false;
      while (i < s.size() && digit(s[i])) ++i;
    }
    out = s.substr(start, i - start);
    return true;
  }
  bool object() {
    if (i >= s.size() || s[i] != '{') return false;
    ++i;
    if (i < s.size() && s[i] == '}') return ++i == s.size();
    for (;;) {
      Member m;
      if (!string(m.key) || i >= s.size() || s[i++] != ':') return false;
      m.isString = i < s.size() && s[i] == '"';
      if (!(m.isString ? string(m.value) : number(m.value))) return false;
      members.push_back(std::move(m));
      if (i >= s.size()) return false;
      const char c = s[i++];
      if (c == '}') return i == s.size();
      if (c != ',') return false;
    }
  }
};

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

const double kRates[] = {
    23.976023976023978, 25.0, 29.97002997002997, 59.94, 0.0, -0.0, 0.0005, 0.0004999, 999999.9995, -25.0,
    1e300, -1e300, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(), 2147483648.0, 1e20,
};
constexpr size_t kRateCount = sizeof kRates / sizeof kRates[0];

const int kSizes[] = {1920, 1080, 0, -1, 1, 8192, 2147483647, -2147483647 - 1};

void checkMetadata(const std::string& name, int width, int height, double fps, int cs) {
  const std::string colorspace = kQZColorspaceNames[cs];
  const std::string json = buildMetadataJSON(name, width, height, fps, colorspace);
  if (json.size() > kQZMaxMetadataJSON) fail("JSON longer than 511 bytes", json);

  Json reader{json, 0, {}};
  if (!reader.object()) fail("JSON is malformed", json);
  static const char* kKeys[] = {"proto", "name", "width", "height", "fps", "colorspace", "codec"};
  if (reader.members.size() != 7) fail("JSON does not have the seven members", json);
  for (size_t k = 0; k < 7; ++k)
    if (reader.members[k].key != kKeys[k]) fail("JSON members out of order", json);
  const auto& m = reader.members;
  if (m[0].isString || m[0].value != "1") fail("proto is not 1", json);
  if (m[2].isString || m[2].value != std::to_string(width)) fail("width is not the one given", json);
  if (m[3].isString || m[3].value != std::to_string(height)) fail("height is not the one given", json);
  if (m[4].isString) fail("fps is not a number", json);
  if (std::isfinite(fps)) {
    char want[400];
    std::snprintf(want, sizeof want, "%.3f", fps);
    if (m[4].value != want) fail("fps is not the rate given with three decimals", json);
  }
  if (!m[5].isString || m[5].value != colorspace) fail("colorspace is not the one given", json);
  if (!m[6].isString || m[6].value != "hevc-main10") fail("codec is not hevc-main10", json);

  // The name: control bytes dropped, all else kept; only its end may go,
  // and only as much as the limit demands.
  std::string kept;
  for (char c : name)
    if (uint8_t(c) >= 0x20) kept += c;
  const std::string& got = m[1].value;
  if (!m[1].isString || kept.compare(0, got.size(), got) != 0) fail("name is not a prefix of the one given", json);
  if (got.size() < kept.size()) {
    // The next whole unit would not have fitted. Bytes that are not
    // UTF-8 may be kept together in groups of up to four.
    const uint8_t next = uint8_t(kept[got.size()]);
    const size_t valid = utf8Length(kept, got.size());
    const size_t unit = next == '"' || next == '\\' ? 2 : valid ? valid : 4;
    if (json.size() + unit <= kQZMaxMetadataJSON) fail("name shortened more than the limit needs", json);
    for (size_t i = 0; i < got.size();) {  // the cut must not split a character
      const size_t n = std::max<size_t>(1, utf8Length(kept, i));
      if (i + n > got.size()) fail("name cut inside a UTF-8 character", json);
      i += n;
    }
  }
  const bool utf8 = validUtf8(kept);
  if (utf8 && !validUtf8(json)) fail("valid UTF-8 name gave JSON that is not UTF-8", json);

  // What the receiver makes of it, when the values are ones it accepts.
  if (utf8 && width >= 1 && height >= 1 && std::isfinite(fps)) {
    StreamMetadata meta;
    size_t at = 0;
    std::string why;
    if (!qzParseMetadataJson(reinterpret_cast<const uint8_t*>(json.data()), json.size(), meta, &at, &why))
      fail(("receiver rejects the JSON: " + why).c_str(), json);
    if (meta.name != got || meta.width != width || meta.height != height || meta.colorspace != colorspace)
      fail("receiver reads other values", json);
  }

  const std::vector<uint8_t> hello = buildHello(json);
  if (hello.size() != 12 + json.size() || std::memcmp(hello.data(), "QZST", 4) != 0 || le32(&hello[4]) != 1 ||
      le32(&hello[8]) != json.size() || std::memcmp(&hello[12], json.data(), json.size()) != 0)
    fail("hello does not frame the JSON", json);
  const std::vector<uint8_t> meta = buildMetadataMessage(json);
  if (meta.size() != 8 + json.size() || le32(&meta[0]) != 2 || le32(&meta[4]) != json.size() ||
      std::memcmp(&meta[8], json.data(), json.size()) != 0)
    fail("metadata message does not frame the JSON", json);
}

void checkFrame(const uint8_t* data, size_t size, bool keyframe, uint64_t pts) {
  const std::vector<uint8_t> m = buildFrameMessage(data, size, keyframe, pts);
  if (m.size() != 24 + size || le32(&m[0]) != 1 || le32(&m[4]) != size + 16 || le64(&m[8]) != pts ||
      m[16] != (keyframe ? 1 : 0))
    fail("frame header does not match", "");
  for (int k = 17; k < 24; ++k)
    if (m[k] != 0) fail("frame reserved bytes not zero", "");
  if (size && std::memcmp(&m[24], data, size) != 0) fail("frame payload altered", "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t flags = in.byte();
  const int cs = (flags & 3) % 3;
  const uint8_t sizeSel = in.byte();
  const int width = (sizeSel & 0x80) ? int(uint32_t(in.bytes(4))) : kSizes[sizeSel % 8];
  const int height = (sizeSel & 0x40) ? int(uint32_t(in.bytes(4))) : kSizes[(sizeSel >> 3) % 8];
  double fps;
  const uint8_t rateSel = in.byte();
  if (rateSel & 0x80) {
    const uint64_t bits = in.bytes(8);
    std::memcpy(&fps, &bits, 8);
  } else {
    fps = kRates[rateSel % kRateCount];
  }
  const uint64_t pts = in.bytes(8);
  // The rest is the name, repeated when asked so that it overflows the limit.
  std::string name(reinterpret_cast<const char*>(data + in.at), size - in.at);
  for (int k = 0; k < ((flags >> 2) & 7) && name.size() < 2048; ++k) name += name;

  checkMetadata(name, width, height, fps, cs);
  checkFrame(reinterpret_cast<const uint8_t*>(name.data()), name.size(), flags & 0x20, pts);
  // Too large for the length field: empty, without touching the bytes.
  if (flags & 0x40 && buildFrameMessage(nullptr, size_t(UINT32_MAX) - 15 + (pts & 0xff), flags & 0x20, pts).size())
    fail("oversized frame was built", "");
  return 0;
}
