#include "tools/halvex-recv/safe_text.h"

#include <cstdint>
#include <cstdio>

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
static size_t utf8At(const std::string& s, size_t i, uint32_t& cp) {
  const auto c = uint8_t(s[i]);
  size_t more;
  uint32_t min;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms. For c3 a9, cp starts
  // as 3 and ends as 3 << 6 | 0x29 = 0xe9.
  if (c >= 0xc2 && c <= 0xdf) more = 1, cp = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) more = 2, cp = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) more = 3, cp = c & 0x07, min = 0x10000;
  else return 0;
  if (s.size() - i - 1 < more) return 0;
  for (size_t k = 1; k <= more; ++k) {
    const auto d = uint8_t(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  // min catches overlong forms: e0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return more + 1;
}

static bool reorders(uint32_t cp) {
  return (cp >= 0x200e && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x061c;
}

std::string qzJsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char esc[16];
  for (size_t i = 0; i < text.size();) {
    const auto c = uint8_t(text[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0x80 && (n = utf8At(text, i, cp)) == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || reorders(cp)) {
      std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(cp));
      out += esc;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string qzTerminalSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char esc[16];
  for (size_t i = 0; i < text.size();) {
    const auto c = uint8_t(text[i]);
    // Doubled so that a backslash in the text cannot pass for the start of an escape.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t n = utf8At(text, i, cp);
      if (n == 0) {
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
        ++i;
      } else if (cp < 0xa0 || reorders(cp)) {
        std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(cp));
        out += esc;
        i += n;
      } else {
        out.append(text, i, n);
        i += n;
      }
    }
  }
  return out;
}
