// Message builders over arbitrary names, sizes, rates and frames: the JSON
// is always well-formed UTF-8, at most 511 bytes, carries exactly the values
// it was given (control bytes escaped, each ill-formed UTF-8 piece as
// U+FFFD), and shortens only the name, at a whole escape or character;
// hello, metadata and frame headers agree with their buffers.
#include "policy/colorspace.h"
#include "server/messages.h"
#include "tests/support/json_check.h"
#include "tools/halvex-recv/stream_parser.h"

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

using halvex_test::JSONMember;
using halvex_test::utf8Length;
using halvex_test::validUtf8;

// What a receiver should read for the name: each ill-formed piece of UTF-8
// as one U+FFFD, a piece being the longest start of a well-formed character
// (the Unicode practice of maximal subparts), all else as given. Worked out
// by trial against the strict length function, unlike the builder's tables.
std::string expectedName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    if (const size_t n = utf8Length(name, i)) {
      out.append(name, i, n);
      i += n;
      continue;
    }
    // The longest start that some completion would make well-formed.
    size_t piece = 1;
    for (size_t len = 2; len <= 3 && i + len <= name.size(); ++len) {
      // Past the second byte any continuation byte is as good as another.
      bool completes = false;
      for (size_t total = len + 1; total <= 4 && !completes; ++total) {
        const std::string t = name.substr(i, len) + std::string(total - len, '\x80');
        completes = utf8Length(t, 0) == total;
      }
      if (!completes) break;
      piece = len;
    }
    out += "\xef\xbf\xbd";
    i += piece;
  }
  return out;
}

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
  const std::string colorspace = kQZColorspaces[cs].name;
  const std::string json = buildMetadataJSON(name, width, height, fps, colorspace);
  if (json.size() > kQZMaxMetadataJSON) fail("JSON longer than 511 bytes", json);

  if (!validUtf8(json)) fail("JSON is not UTF-8", json);
  std::vector<JSONMember> members;
  if (!halvex_test::parseJSON(json, &members)) fail("JSON is malformed", json);
  static const char* kKeys[] = {"proto", "name", "width", "height", "fps", "colorspace", "codec"};
  if (members.size() != 7) fail("JSON does not have the seven members", json);
  for (size_t k = 0; k < 7; ++k)
    if (members[k].key != kKeys[k]) fail("JSON members out of order", json);
  const auto& m = members;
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

  // The name: everything kept; only its end may go, in whole units, and
  // only as much as the limit demands.
  const std::string kept = expectedName(name);
  const std::string& got = m[1].value;
  if (!m[1].isString || kept.compare(0, got.size(), got) != 0) fail("name is not a prefix of the one given", json);
  if (got.size() < kept.size()) {
    const uint8_t next = uint8_t(kept[got.size()]);
    const size_t unit = next == '"' || next == '\\' ? 2 : next < 0x20 ? 6 : utf8Length(kept, got.size());
    if (unit == 0) fail("name cut inside a UTF-8 character", json);
    if (json.size() + unit <= kQZMaxMetadataJSON) fail("name shortened more than the limit needs", json);
  }

  // What the receiver makes of it, when the values are ones it accepts.
  // (sizes the encoder can send, a rate that shows above 0 in three decimals).
  if (width >= 1 && width <= kQZRecvMaxSide && height >= 1 && height <= kQZRecvMaxSide && std::isfinite(fps) &&
      fps >= 0.001) {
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
  const int cs = (flags & 3) % kQZColorspaceCount;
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
