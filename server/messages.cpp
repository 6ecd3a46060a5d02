#include "server/messages.h"

#include <charconv>
#include <cmath>
#include <cstring>

static void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

static void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Length of the well-formed UTF-8 sequence at s[i], or of the longest start
// of one there (at least 1) when it is ill-formed: each such piece becomes one
// U+FFFD, as Unicode recommends (maximal subparts).
static size_t utf8Sequence(const std::string& s, size_t i, bool* valid) {
  const uint8_t b = uint8_t(s[i]);
  *valid = true;
  if (b < 0x80) return 1;
  size_t want;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) want = 2;
  else if (b >= 0xE0 && b <= 0xEF) {
    want = 3;
    if (b == 0xE0) lo = 0xA0;       // no overlongs
    else if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    want = 4;
    if (b == 0xF0) lo = 0x90;
    else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *valid = false;
    return 1;
  }
  size_t n = 1;
  while (n < want && i + n < s.size()) {
    const uint8_t c = uint8_t(s[i + n]);
    if (n == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    ++n;
  }
  *valid = n == want;
  return n;
}

// Bytes of the escaped name that must stay together: an escape, or one
// UTF-8 character (the escaped name is valid UTF-8).
static size_t unitLength(const std::string& s, size_t i) {
  const uint8_t b = uint8_t(s[i]);
  if (b == '\\') return s[i + 1] == 'u' ? 6 : 2;
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

std::string escapeStreamName(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const uint8_t b = uint8_t(name[i]);
    if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      ++i;
      continue;
    }
    if (b == '"' || b == '\\') {
      out += '\\';
      out += char(b);
      ++i;
      continue;
    }
    bool valid;
    const size_t n = utf8Sequence(name, i, &valid);
    if (valid) out.append(name, i, n);
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

std::string buildMetadataJSON(const std::string& name, int width, int height, double fps,
                              const std::string& colorspace) {
  // NaN and infinity have no JSON form; a host may hand over either.
  if (!std::isfinite(fps)) fps = 0.0;
  // to_chars keeps the decimal point whatever locale the host has set.
  char fpsText[400];
  auto r = std::to_chars(fpsText, fpsText + sizeof fpsText, fps, std::chars_format::fixed, 3);
  const std::string fpsString(fpsText, r.ptr);

  const std::string head = "{\"proto\":1,\"name\":\"";
  const std::string tail = "\",\"width\":" + std::to_string(width) +
                           ",\"height\":" + std::to_string(height) + ",\"fps\":" + fpsString +
                           ",\"colorspace\":\"" + colorspace + "\",\"codec\":\"hevc-main10\"}";
  const std::string escaped = escapeStreamName(name);

  if (head.size() + tail.size() > kQZMaxMetadataJSON)
    return (head + tail).substr(0, kQZMaxMetadataJSON);

  // A name too long for the limit is shortened at a whole escape or
  // character, so that receivers always get complete JSON.
  const size_t budget = kQZMaxMetadataJSON - head.size() - tail.size();
  size_t keep = 0;
  while (keep < escaped.size()) {
    const size_t n = unitLength(escaped, keep);
    if (keep + n > budget) break;
    keep += n;
  }
  return head + escaped.substr(0, keep) + tail;
}

std::vector<uint8_t> buildHello(const std::string& json) {
  std::vector<uint8_t> m(12 + json.size());
  std::memcpy(m.data(), kQZStreamMagic, 4);
  putU32(m.data() + 4, kQZProtocolVersion);
  putU32(m.data() + 8, uint32_t(json.size()));
  std::memcpy(m.data() + 12, json.data(), json.size());
  return m;
}

std::vector<uint8_t> buildMetadataMessage(const std::string& json) {
  std::vector<uint8_t> m(8 + json.size());
  putU32(m.data(), kQZMsgMetadata);
  putU32(m.data() + 4, uint32_t(json.size()));
  std::memcpy(m.data() + 8, json.data(), json.size());
  return m;
}

std::vector<uint8_t> buildFrameMessage(const uint8_t* data, size_t size, bool keyframe,
                                       uint64_t pts) {
  if (size > size_t(UINT32_MAX) - 16) return {};
  std::vector<uint8_t> m;
  m.reserve(24 + size);
  m.resize(24);
  putU32(m.data(), kQZMsgFrame);
  putU32(m.data() + 4, uint32_t(size + 16));
  putU64(m.data() + 8, pts);
  m[16] = keyframe ? 1 : 0;
  if (size) m.insert(m.end(), data, data + size);
  return m;
}
