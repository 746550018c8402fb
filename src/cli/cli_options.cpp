#include "cli/cli_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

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
    "OUTPUT's extension (.bmp, .png, .jpg, .tif, .webp) decides its format. Existing outputs are replaced;\n"
    "an output is written to a temporary file and renamed into place, so a failure leaves none.\n"
    "Exit status: 0 when every picture was enhanced, 1 when any failed, 2 for a usage error.";

ParsedCommandLine UsageError(const std::string& message) {
  std::cerr << "retinex: " << message << "\nRun with --help for more information.\n";
  return {std::nullopt, kUsageError};
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  CLI::App app{kDescription, "retinex"};
  Options options;
  const unsigned cores = std::thread::hardware_concurrency();
  options.jobs = cores == 0 ? 1 : static_cast<int>(cores);

  std::string outputDirectory;
  std::string formatName;
  std::vector<std::string> files;
  app.add_option("-n,--iterations", options.iterations,
                 "repetitions at each scale, a positive count (default 8, as the window)")
      ->check(CLI::Range(1, INT_MAX));
  app.add_option("-f,--format", formatName, "bmp | png | jpg | tif | webp for -o (default: png)")
      ->check(CLI::IsMember({"bmp", "png", "jpg", "jpeg", "tif", "tiff", "webp"}, CLI::ignore_case));
  app.add_option("-q,--quality", options.quality, "JPEG and WebP quality 1..100 (default 95; WebP at 100 is lossless)")
      ->check(CLI::Range(1, 100));
  app.add_option("-j,--jobs", options.jobs, "pictures enhanced at once (default: the number of cores)")
      ->check(CLI::Range(1, 4096));
  app.add_option("-o,--output-dir", outputDirectory, "write the enhanced pictures into DIR");
  CLI::Option* json = app.add_flag("--json", options.json,
                                   "one JSON object a line per picture: input, output, width, "
                                   "height, iterations, ms, or error");
  app.add_flag("--quiet", options.quiet, "nothing but errors")->excludes(json);
  app.add_option("files", files, "INPUT OUTPUT, or INPUT... with -o");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // prints the message
    return {std::nullopt, kUsageError};
  }

  if (outputDirectory.empty() && app.count("-o") > 0) return UsageError("-o needs a directory");
  if (!outputDirectory.empty()) {
    // Several pictures into a directory, each under its input's base name.
    if (files.empty()) return UsageError("no INPUT given");
    std::error_code error;
    if (!std::filesystem::is_directory(outputDirectory, error)) {
      return UsageError(outputDirectory + ": not a directory");
    }
    const OutputFormat format = formatName.empty() ? OutputFormat::Png : *writer::FormatFromName(formatName);
    std::map<std::string, std::string> inputOfOutput;
    for (const std::string& input : files) {
      const std::filesystem::path name = std::filesystem::path(input).stem();
      if (name.empty()) return UsageError(input + ": no file name to name the output after");
      const std::string output =
          (std::filesystem::path(outputDirectory) / name).string() + writer::ExtensionOf(format);
      const auto [it, inserted] = inputOfOutput.emplace(output, input);
      if (!inserted) {
        return UsageError(it->second + " and " + input + " would both be written to " + output);
      }
      options.inputs.push_back(input);
      options.outputs.push_back(output);
      options.formats.push_back(format);
    }
  } else {
    if (files.size() != 2) {
      return UsageError(files.size() < 2 ? "expected INPUT OUTPUT (or -o DIR INPUT...)"
                                         : "several INPUTs need -o DIR");
    }
    if (!formatName.empty()) {
      return UsageError("-f applies to -o only; OUTPUT's extension decides its format");
    }
    const std::optional<OutputFormat> format = writer::FormatFromPath(files[1]);
    if (!format) return UsageError(files[1] + ": OUTPUT must end in .bmp, .png, .jpg, .jpeg, .tif, .tiff or .webp");
    options.inputs.push_back(files[0]);
    options.outputs.push_back(files[1]);
    options.formats.push_back(*format);
  }
  return {std::move(options), 0};
}

}  // namespace cli
