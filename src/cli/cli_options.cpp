/*
 * Parses the command-line tool's arguments with CLI11 into Options. These are either one INPUT
 * OUTPUT pair whose format comes from OUTPUT's extension, or several inputs written into a
 * directory under their base names. Numbers are taken as text and checked by ParseWholeNumber, so
 * their messages are the tool's own. Help and version end parsing with no Options and an exit
 * status, and a usage error prints a message and gives status 2. The output directory is created
 * only after every other check has passed.
 */
#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <thread>

#include "cli/terminal_text.h"
#include "retinex_version.h"

namespace cli {

namespace {

constexpr int kUsageError = 2;

const char* const kDescription =
    "Enhances pictures with the Frankle-McCann Retinex, exactly as the workbench window does.\n"
    "\n"
    "  retinex [options] INPUT OUTPUT          enhance one picture\n"
    "  retinex [options] -o DIR INPUT...       enhance several into DIR (same base names)\n"
    "\n"
    "INPUT is a BMP or JPEG file (or another picture Qt reads), recognised by its content.\n"
    "OUTPUT's extension (.bmp, .png, .jpg, .tif, .webp) decides its format. Existing outputs are\n"
    "replaced; an output is written to a temporary file and renamed into place, so a failure\n"
    "leaves none. DIR is created (with its parents) when it does not exist.\n"
    "File names in --json are UTF-8; a byte that is not part of valid UTF-8 is written as\n"
    "\\udcXX (XX its value in hex), as Python's surrogateescape reads it back.\n"
    "Exit status: 0 when every picture was enhanced, 1 when any failed, 2 for a usage error,\n"
    "130 when interrupted (Ctrl+C) or 143 when terminated.";

// File names from the command line reach these messages, and each message goes through
// EscapeForTerminal before it is written to stderr.
void PrintError(const std::string& message) {
  std::cerr << "retinex: " << EscapeForTerminal(message) << "\n";
}

// Prints the message and a hint, and gives no Options with status 2, so each caller can return it
// directly.
ParsedCommandLine UsageError(const std::string& message) {
  PrintError(message);
  std::cerr << "retinex: run with --help for more information\n";
  return {std::nullopt, kUsageError};
}

}  // namespace

// Accepts an optional sign followed only by decimal digits, so "", "+", " 5", "0x10" and "1e3" all
// fail as not a whole number. strtoll then reads the value, and ERANGE or a value outside [lowest,
// highest] gives the range message. For example, "-0" reads as 0, while "99999999999999999999"
// sets ERANGE.
std::optional<long long> ParseWholeNumber(const std::string& text, long long lowest,
                                          long long highest, std::string& problem) {
  std::size_t digits = 0;
  std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  for (std::size_t i = start; i < text.size(); ++i, ++digits) {
    if (text[i] < '0' || text[i] > '9') {
      // A non-digit resets the count, so the test below rejects the whole text rather than reading
      // a valid head.
      digits = 0;
      break;
    }
  }
  if (digits == 0) {
    problem = "not a whole number";
    return std::nullopt;
  }
  // strtoll reports overflow only through errno, so errno is cleared first; a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < lowest || value > highest) {
    problem = "must be from " + std::to_string(lowest) + " to " + std::to_string(highest);
    return std::nullopt;
  }
  return value;
}

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  CLI::App app{kDescription, "retinex"};
  Options options;
  // hardware_concurrency may report 0 when the count is unknown; then one job is the default.
  const unsigned cores = std::thread::hardware_concurrency();
  options.jobs = cores == 0 ? 1 : static_cast<int>(cores);

  // The numbers are taken as text and read here, decimal only, so that every message about them
  // is the tool's own.
  std::string iterations, quality, jobs, pngCompression, maxPixels;
  std::string outputDirectory;
  std::string formatName;
  std::vector<std::string> files;
  bool version = false;
  app.add_option("-n,--iterations", iterations,
                 "repetitions at each scale, a positive count (default 8, as the window)")
      ->type_name("N");
  app.add_option("-f,--format", formatName, "bmp | png | jpg | tif | webp for -o (default: png)")
      ->type_name("F");
  app.add_option("-q,--quality", quality,
                 "JPEG and WebP quality 1..100 (default 95; WebP at 100 is lossless)")
      ->type_name("Q");
  app.add_option("--png-compression", pngCompression,
                 "PNG: zlib level 0 (none) to 9 (slowest); by default ISA-L's fast level 1, "
                 "several times faster than zlib's level 1 and on photographs as small")
      ->type_name("L");
  app.add_option("-j,--jobs", jobs, "pictures enhanced at once (default: the number of cores)")
      ->type_name("J");
  app.add_option("--max-pixels", maxPixels,
                 "refuse pictures of more pixels than N, from their header (default 500000000)")
      ->type_name("N");
  app.add_option("-o,--output-dir", outputDirectory,
                 "write the enhanced pictures into DIR (created when missing)")
      ->type_name("DIR");
  CLI::Option* json = app.add_flag("--json", options.json,
                                   "one JSON object a line per picture: input, output, width, "
                                   "height, iterations, ms (and warning), or error");
  app.add_flag("--quiet", options.quiet, "nothing but errors")->excludes(json);
  app.add_flag("--version", version, "print the version and exit");
  app.add_option("files", files, "INPUT OUTPUT, or INPUT... with -o")->type_name("FILE");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the help and returns the status to exit with.
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }
  if (version) {
    std::cout << "retinex " << retinex::kVersion << "\n";
    // When stdout cannot be written, the version run exits with 1 instead of 0.
    return {std::nullopt, std::cout.flush() ? 0 : 1};
  }

  const auto number = [&](const std::string& text, const char* name, long long lowest,
                          long long highest, int& target) {
    // An option never given keeps its default. One given as an empty string (-n "") still counts,
    // and fails as not a whole number.
    if (text.empty() && app.count(name) == 0) return true;
    std::string problem;
    const std::optional<long long> value = ParseWholeNumber(text, lowest, highest, problem);
    if (!value) {
      UsageError(std::string(name) + " " + text + ": " + problem);
      return false;
    }
    target = static_cast<int>(*value);  // within [lowest, highest], all inside int
    return true;
  };
  // The || stops at the first bad number, so only that one is reported.
  if (!number(iterations, "-n", 1, INT_MAX, options.iterations) ||
      !number(quality, "-q", 1, 100, options.quality) ||
      !number(pngCompression, "--png-compression", 0, 9, options.pngCompression) ||
      !number(jobs, "-j", 1, 4096, options.jobs)) {
    return {std::nullopt, kUsageError};
  }
  // --max-pixels is read on its own because its range, up to the largest long long, goes beyond
  // int.
  if (!maxPixels.empty() || app.count("--max-pixels") > 0) {
    std::string problem;
    const std::optional<long long> value =
        ParseWholeNumber(maxPixels, 1, std::numeric_limits<long long>::max(), problem);
    if (!value) return UsageError("--max-pixels " + maxPixels + ": " + problem);
    options.maxPixels = static_cast<std::uint64_t>(*value);  // positive
  }
  std::optional<OutputFormat> chosenFormat;
  if (!formatName.empty()) {
    // An unknown name is a usage error even without -o, before the check that -f belongs to -o.
    chosenFormat = writer::FormatFromName(formatName);
    if (!chosenFormat) {
      return UsageError("-f " + formatName + ": must be bmp, png, jpg, tif or webp");
    }
  }

  // Catches -o given an empty argument, which would otherwise fall through to the single-output
  // branch.
  if (outputDirectory.empty() && app.count("-o") > 0) return UsageError("-o needs a directory");
  if (!outputDirectory.empty()) {
    // Several pictures into a directory, each under its input's base name.
    if (files.empty()) return UsageError("no INPUT given");
    std::error_code error;
    // A path that exists but is not a directory is refused. Anything else is left to
    // create_directories below, which reports a real failure.
    if (std::filesystem::exists(outputDirectory, error) &&
        !std::filesystem::is_directory(outputDirectory, error)) {
      return UsageError(outputDirectory + ": not a directory");
    }
    const OutputFormat format = chosenFormat.value_or(OutputFormat::Png);
    std::map<std::string, std::string> inputOfOutput;
    for (const std::string& input : files) {
      // stem drops the directories and the last extension: "shots/a.b.jpg" gives "a.b", and the
      // output becomes DIR/a.b with the format's extension. An input such as "dir/" has an empty
      // stem and is refused.
      const std::filesystem::path name = std::filesystem::path(input).stem();
      if (name.empty()) return UsageError(input + ": no file name to name the output after");
      const std::string output =
          (std::filesystem::path(outputDirectory) / name).string() + writer::ExtensionOf(format);
      // Maps each output to the first input naming it. Two inputs with the same stem, such as
      // a.jpg and a.bmp, would write one file, and this is refused before anything is created.
      const auto [it, inserted] = inputOfOutput.emplace(output, input);
      if (!inserted) {
        return UsageError(it->second + " and " + input + " would both be written to " + output +
                          "; enhance them into different folders (one run with -o for each)");
      }
      options.inputs.push_back(input);
      options.outputs.push_back(output);
      options.formats.push_back(format);
    }
    // Created only once the command line is known to be good, so a mistyped command leaves no
    // folder behind.
    std::filesystem::create_directories(outputDirectory, error);
    if (error) {
      PrintError(outputDirectory + ": cannot create the folder: " + error.message());
      // A folder that cannot be made is a failure of the run (status 1), not a usage error, so no
      // hint follows.
      return {std::nullopt, 1};
    }
  } else {
    // Without -o exactly two names are needed, and the message says which way the count is off.
    if (files.size() != 2) {
      return UsageError(files.size() < 2 ? "expected INPUT OUTPUT (or -o DIR INPUT...)"
                                         : "several INPUTs need -o DIR");
    }
    // -f would contradict OUTPUT's extension, so it is refused rather than ignored.
    if (chosenFormat) {
      return UsageError("-f applies to -o only; OUTPUT's extension decides its format");
    }
    // OUTPUT's name, not its content, decides the format, and a name without a known extension is
    // a usage error.
    const std::optional<OutputFormat> format = writer::FormatFromPath(files[1]);
    if (!format) {
      return UsageError(files[1] +
                        ": OUTPUT must end in .bmp, .png, .jpg, .jpeg, .tif, .tiff or .webp");
    }
    // The single pair goes into the same lists as the -o case, so the caller handles both the same
    // way.
    options.inputs.push_back(files[0]);
    options.outputs.push_back(files[1]);
    options.formats.push_back(*format);
  }
  // inputs, outputs and formats have equal lengths here, and entry i of each describes one
  // picture.
  return {std::move(options), 0};
}

}  // namespace cli
