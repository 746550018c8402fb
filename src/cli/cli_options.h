#pragma once
// The command line of the `retinex` tool: what to enhance, into what, and how.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "writer/output_format.h"

namespace cli {

using writer::OutputFormat;

struct Options {
  std::vector<std::string> inputs;
  // One output per input, in the same order.
  std::vector<std::string> outputs;
  std::vector<OutputFormat> formats;
  int iterations = 8;
  int quality = 95;
  int pngCompression = -1;  // 0..9, or -1 for the writer's default (chosen for speed)
  int jobs = 1;
  std::uint64_t maxPixels = 0;  // pictures of more pixels are refused; 0: the loader's default
  bool json = false;
  bool quiet = false;
};

// The outcome of reading the command line: options to run with, or an exit status to leave with
// at once (0 after --help or --version, 2 after a usage error, 1 when the -o folder cannot be
// created; the message has then been printed).
struct ParsedCommandLine {
  std::optional<Options> options;
  int exitStatus = 0;
};

ParsedCommandLine ParseCommandLine(int argc, char** argv);

// A whole decimal number within [lowest, highest]: digits with an optional leading sign, nothing
// else (no "0x10", no "8.0", no spaces). Returns the message to print ("not a whole number",
// "must be from 1 to 100") through `problem` when it is not.
std::optional<long long> ParseWholeNumber(const std::string& text, long long lowest,
                                          long long highest, std::string& problem);

}  // namespace cli
