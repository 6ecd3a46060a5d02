// A strict reader for flat JSON objects (string and number values), as a
// receiver would parse the metadata: any defect fails, ill-formed UTF-8
// included. Written apart from the receiver's parser so that each checks the
// other.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvex_test {

// One decoded pair; a number keeps its source text, so 1.50 stays "1.50" and loses nothing to a
// conversion.
struct JSONMember {
  std::string key;
  std::string value;  // decoded string, or the number's text
  bool isString;
};

// Length of the well-formed UTF-8 character at s[i], 0 if there is none.
inline size_t utf8Length(const std::string& s, size_t i) {
  const uint8_t c = uint8_t(s[i]);
  int more;
  uint32_t cp, min;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII. min is the
  // smallest code point that needs the chosen length.
  if (c >= 0xc2 && c <= 0xdf) more = 1, cp = c & 0x1f, min = 0x80;
  else if (c >= 0xe0 && c <= 0xef) more = 2, cp = c & 0x0f, min = 0x800;
  else if (c >= 0xf0 && c <= 0xf4) more = 3, cp = c & 0x07, min = 0x10000;
  else return 0;
  // The left side counts the bytes after the lead, so a character cut off by the end of the string
  // is refused before s[i + k] is read. i must be below s.size() on entry.
  if (s.size() - i - 1 < size_t(more)) return 0;
  for (int k = 1; k <= more; ++k) {
    const uint8_t d = uint8_t(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
    cp = cp << 6 | (d & 0x3f);
  }
  // Refuses overlong forms, such as e0 80 80 whose value 0 is below 0x800, and the UTF-16
  // surrogates.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return size_t(more) + 1;
}

inline bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

// A cursor over one text: the read methods start at i and leave it just past what they accepted. A
// failure does not rewind i, so a reader serves for one pass. Whitespace between tokens is not
// skipped, so {"a": 1} fails at the space.
class JSONReader {
 public:
  explicit JSONReader(const std::string& text) : s(text) {}

  bool readObject(std::vector<JSONMember>* out) {
    if (!take('{')) return false;
    if (peek() == '}') return ++i == s.size();
    for (;;) {
      JSONMember m;
      if (!readString(&m.key) || !take(':')) return false;
      if (peek() == '"') {
        m.isString = true;
        if (!readString(&m.value)) return false;
      } else {
        m.isString = false;
        if (!readNumber(&m.value)) return false;
      }
      out->push_back(m);
      // After a comma the loop demands another key, so {"a":1,} fails at the brace.
      if (peek() == ',') {
        ++i;
        continue;
      }
      return take('}') && i == s.size();
    }
  }

 private:
  // The end of the text reads as NUL, which matches no token and is no digit, so callers need no
  // bounds check of their own.
  char peek() const { return i < s.size() ? s[i] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }

  // Reads exactly four hex digits of either case, leaving i after them; "00e9" gives 0xe9.
  bool hex4(uint32_t* v) {
    *v = 0;
    for (int k = 0; k < 4; ++k, ++i) {
      if (i >= s.size() || !isxdigit(uint8_t(s[i]))) return false;
      const char c = char(tolower(uint8_t(s[i])));
      *v = *v << 4 | uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return true;
  }

  static void putUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xc0 | cp >> 6));
      out->push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(char(0xe0 | cp >> 12));
      out->push_back(char(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(char(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(char(0xf0 | cp >> 18));
      out->push_back(char(0x80 | (cp >> 12 & 0x3f)));
      out->push_back(char(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(char(0x80 | (cp & 0x3f)));
    }
  }

  bool readString(std::string* out) {
    if (!take('"')) return false;
    while (i < s.size()) {
      const uint8_t c = uint8_t(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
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
          case 'u': {
            uint32_t cp;
            if (!hex4(&cp)) return false;
            // A high surrogate must be followed at once by an escaped low one, and a low one on
            // its own is refused, so putUtf8 never gets a surrogate.
            if (cp >= 0xd800 && cp <= 0xdbff) {
              uint32_t low;
              if (!take('\\') || !take('u') || !hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
              // Each half carries ten bits: d83d and de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600.
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
              return false;
            }
            putUtf8(out, cp);
            break;
          }
          default: return false;
        }
        continue;
      }
      // Unescaped text is copied one whole character at a time, so ill-formed bytes fail here and
      // not in the caller.
      const size_t n = utf8Length(s, i);
      if (n == 0) return false;
      out->append(s, i, n);
      i += n;
    }
    return false;
  }

  bool readNumber(std::string* out) {
    const size_t start = i;
    if (peek() == '-') ++i;
    if (!isdigit(uint8_t(peek()))) return false;
    // A leading zero stands alone: in 012 the number ends after 0, and readObject then fails on
    // the 1.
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
    if (peek() == 'e' || peek() == 'E') {
      ++i;
      if (peek() == '+' || peek() == '-') ++i;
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

// Clears out first; after a failure it still holds the members read before the defect, so check
// the result before using them.
inline bool parseJSON(const std::string& text, std::vector<JSONMember>* out) {
  out->clear();
  return JSONReader(text).readObject(out);
}

}  // namespace halvex_test
