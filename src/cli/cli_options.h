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
  int jobs = 1;
  std::uint64_t maxPixels = 0;  // pictures of more pixels are refused; 0: the loader's default
  bool json = false;
  bool quiet = false;
};

// The outcome of reading the command line: options to run with, or an exit status to leave with
// at once (0 after --help, 2 after a usage error, whose message has then been printed).
struct ParsedCommandLine {
  std::optional<Options> options;
  int exitStatus = 0;
};

ParsedCommandLine ParseCommandLine(int argc, char** argv);

}  // namespace cli
