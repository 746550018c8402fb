/*
 * Decodes UTF-8 one sequence at a time and uses it to escape text for a terminal. Utf8SequenceAt
 * checks the lead byte, the length, each continuation byte and the final code point, returning
 * length 0 on any fault; EscapeForTerminal then escapes that byte singly and resumes at the next,
 * and checks each valid code point for controls and overrides.
 */
#include "cli/terminal_text.h"

#include <cstdio>

namespace cli {

Utf8Sequence Utf8SequenceAt(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  if (lead < 0x80) return {1, lead};
  // 0xC0 and 0xC1 are left out: they could only start overlong two-byte forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return {};
  }
  if (i + length > text.size()) return {};
  // 0x7F >> length keeps the lead's payload bits: 5 for two bytes (0x1F), 4 for three, 3 for four.
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so that overlong form is refused.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {length, code};
}

std::string EscapeForTerminal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char escaped[12];
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence s = Utf8SequenceAt(text, i);
    if (s.length == 0) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += escaped;
      ++i;
      continue;
    }
    const std::uint32_t c = s.code;
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0x1B) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
      out += escaped;
    } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069)) {
      // C1 controls (0x9B starts an escape sequence on some terminals) and the bidirectional
      // overrides that make a name read backwards.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text, i, s.length);
    }
    i += s.length;
  }
  return out;
}

}  // namespace cli
