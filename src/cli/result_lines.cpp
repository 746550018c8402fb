#include "cli/result_lines.h"

#include <cstdio>

namespace cli {

namespace {

// The length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  if (lead < 0x80) return 1;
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
    return 0;
  }
  if (i + length > text.size()) return 0;
  std::uint32_t code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string SuccessLine(const Job& job, const JobResult& result) {
  return job.input + " -> " + job.output + ": " + std::to_string(result.width) + "x" +
         std::to_string(result.height) + ", " + std::to_string(job.iterations) + " iterations, " +
         std::to_string(result.ms) + " ms";
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\\ufffd";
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
    if (!result.warning.empty()) line += ",\"warning\":" + JsonString(result.warning);
  } else {
    line += ",\"error\":" + JsonString(result.error);
  }
  return line + "}";
}

}  // namespace cli
