/*
 * Turns one job's outcome into a printed line: a plain-text summary for a terminal, or a one-line
 * JSON object for programs. Both take the names from the job and the numbers from the result; the
 * JSON form quotes every string through JsonString, which walks the text one UTF-8 sequence at a
 * time.
 */
#include "cli/result_lines.h"

#include <cstdio>

#include "cli/terminal_text.h"

namespace cli {

// Names go through EscapeForTerminal, so a name holding a newline or escape cannot break the line;
// the numbers need none.
std::string SuccessLine(const Job& job, const JobResult& result) {
  return EscapeForTerminal(job.input) + " -> " + EscapeForTerminal(job.output) + ": " + std::to_string(result.width) + "x" +
         std::to_string(result.height) + ", " + std::to_string(job.iterations) + " iterations, " +
         std::to_string(result.ms) + " ms";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = Utf8SequenceAt(text, i).length;
    if (length == 0) {
      // Python's surrogateescape: the lone surrogate U+DC00 + byte stands for the byte.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);
      out += escaped;
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  return out + "\"";
}

std::string JsonLine(const Job& job, const JobResult& result) {
  std::string line = "{\"input\":" + JsonString(job.input) + ",\"output\":" + JsonString(job.output);
  if (result.ok) {
    line += ",\"width\":" + std::to_string(result.width) + ",\"height\":" +
            std::to_string(result.height) + ",\"iterations\":" + std::to_string(job.iterations) +
            ",\"ms\":" + std::to_string(result.ms);
    // An empty warning adds no key at all.
    if (!result.warning.empty()) line += ",\"warning\":" + JsonString(result.warning);
  } else {
    line += ",\"error\":" + JsonString(result.error);
  }
  return line + "}";
}

}  // namespace cli
