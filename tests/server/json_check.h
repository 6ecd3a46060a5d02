// A strict reader for flat JSON objects (string and number values), as a
// receiver would parse the metadata: any defect fails.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvex_test {

struct JSONMember {
  std::string key;
  std::string value;  // decoded string, or the number's text
  bool isString;
};

// Reads left to right with one index and no backtracking, so an instance serves for a single
// readObject. White space between tokens, nested values and true, false or null are all refused.
class JSONReader {
 public:
  explicit JSONReader(const std::string& text) : s(text) {}

  bool readObject(std::vector<JSONMember>* out) {
    if (!take('{')) return false;
    // The empty object is accepted only when its brace is the last character of the text.
    if (peek() == '}') return ++i == s.size();
    for (;;) {
      JSONMember m;
      // A comma leads back here, where a key is required, so a trailing comma as in {"a":1,}
      // fails.
      if (!readString(&m.key) || !take(':')) return false;
      if (peek() == '"') {
        m.isString = true;
        if (!readString(&m.value)) return false;
      } else {
        m.isString = false;
        if (!readNumber(&m.value)) return false;
      }
      out->push_back(m);
      if (peek() == ',') {
        ++i;
        continue;
      }
      // Anything after the closing brace fails, even a newline.
      return take('}') && i == s.size();
    }
  }

 private:
  // The end of the text reads as a zero character, which matches no token, so callers need no
  // bounds check of their own.
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }

  bool readString(std::string* out) {
    if (!take('"')) return false;
    while (i < s.size()) {
      const uint8_t c = uint8_t(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      // Control characters have to be escaped in JSON; a raw newline inside a string fails here.
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i >= s.size()) return false;
        const char e = s[i++];
        switch (e) {
          case '"': out->push_back('"'); break;
          case '\\': out->push_back('\\'); break;
          case '/': out->push_back('/'); break;
          case 'b': out->push_back('\b'); break;
          case 'f': out->push_back('\f'); break;
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          default: return false;  // \u never occurs in our text
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(char(c));
        ++i;
        continue;
      }
      // UTF-8: a lead byte and exactly its continuation bytes.
      size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      // A sequence cut short by the end of the text is refused before its bytes are read.
      if (n == 0 || i + n > s.size()) return false;
      for (size_t k = 1; k < n; ++k)
        if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
      out->append(s, i, n);
      i += n;
    }
    return false;
  }

  bool readNumber(std::string* out) {
    const size_t start = i;
    if (peek() == '-') ++i;
    if (!isdigit(uint8_t(peek()))) return false;
    // After a leading zero no further digit is taken: 012 leaves the 1 unread, and readObject then
    // fails for want of a comma or brace. An exponent as in 1e3 fails the same way.
    if (peek() == '0') {
      ++i;
    } else {
      while (isdigit(uint8_t(peek()))) ++i;
    }
    if (peek() == '.') {
      ++i;
      if (!isdigit(uint8_t(peek()))) return false;
      while (isdigit(uint8_t(peek()))) ++i;
    }
    *out = s.substr(start, i - start);
    return true;
  }

  // Held by reference, so the text must outlive the reader.
  const std::string& s;
  size_t i = 0;
};

inline bool parseJSON(const std::string& text, std::vector<JSONMember>* out) {
  // After a failure, out still holds the members read before the defect.
  out->clear();
  return JSONReader(text).readObject(out);
}

}  // namespace halvex_test
