// Text from the network (stream names, TXT values, host names) made safe
// for a terminal before the tools print it.
#pragma once

#include <string>

// Printable UTF-8 passes; control characters (C0, DEL, C1), bytes that are
// not UTF-8, and the invisible marks that reorder text (bidi controls) are
// written as \xHH or \uXXXX, and a backslash as \\, so the result stays on
// one line, moves no cursor and reads as what was sent.
std::string qzTerminalSafe(const std::string& text);

// The same text as the inside of a JSON string: the characters above as
// \uXXXX, bytes that are not UTF-8 as U+FFFD.
std::string qzJsonEscape(const std::string& text);
