#pragma once
// Text from the system (file names are any bytes but '/' and NUL) made safe to print.
#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

// The valid UTF-8 sequence starting at text[i]: its length (1 to 4) and code point; length 0
// when the byte there does not start one (a stray byte, an overlong form, a surrogate).
struct Utf8Sequence {
  std::size_t length = 0;
  std::uint32_t code = 0;
};
Utf8Sequence Utf8SequenceAt(const std::string& text, std::size_t i);

// For human-readable messages on a terminal: control characters (C0, DEL, C1), bidirectional
// overrides and bytes that are not valid UTF-8 are shown as escapes, so a file name can neither
// span several lines nor drive the terminal. \n, \r, \t and \e for those; \xHH for other single
// bytes (stray or control); \uXXXX for the code points; a backslash is doubled, so every escape
// is unambiguous. Everything else, Chinese included, stays as it is.
std::string EscapeForTerminal(const std::string& text);

}  // namespace cli
