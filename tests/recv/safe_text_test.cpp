// What the receiving tools make of untrusted text before a terminal sees it.
#include <gtest/gtest.h>

#include <string>

#include "tools/halvex-recv/safe_text.h"

TEST(SafeText, TerminalAndJsonForms) {
  // The json field is the text that goes between the quotes of a JSON string, so the plain case
  // expects no quotes around it.
  struct Case {
    const char* what;
    std::string in;
    std::string terminal;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "Edit Bay 2", "Edit Bay 2", "Edit Bay 2"},
      {"UTF-8 kept", "Sch\xc3\xb6n \xe2\x9c\x82", "Sch\xc3\xb6n \xe2\x9c\x82", "Sch\xc3\xb6n \xe2\x9c\x82"},
      {"quote", "a\"b", "a\"b", "a\\\"b"},
      {"backslash", "a\\x1b", "a\\\\x1b", "a\\\\x1b"},
      {"escape sequence", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07", "\\u001b[2J\\u001b]0;t\\u0007"},
      {"newline and carriage return", "a\nb\rc", "a\\x0ab\\x0dc", "a\\u000ab\\u000dc"},
      {"DEL", "a\x7f", "a\\x7f", "a\\u007f"},
      {"C1 CSI as UTF-8", "a\xc2\x9b" "2J", "a\\u009b2J", "a\\u009b2J"},
      {"raw C1 byte", "a\x9b" "2J", "a\\x9b2J", "a\\ufffd2J"},
      {"bidi override", "abc\xe2\x80\xae" "txt.exe", "abc\\u202etxt.exe", "abc\\u202etxt.exe"},
      {"isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069", "\\u2066x\\u2069"},
      {"overlong", "\xc0\xaf", "\\xc0\\xaf", "\\ufffd\\ufffd"},
      {"cut sequence at the end", "x\xe2\x9c", "x\\xe2\\x9c", "x\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\ufffd\\ufffd\\ufffd"},
      {"NUL", std::string("a\0b", 3), "a\\x00b", "a\\u0000b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qzTerminalSafe(c.in), c.terminal);
    EXPECT_EQ(qzJsonEscape(c.in), c.json);
  }
}
