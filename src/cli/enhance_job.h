#pragma once
// One picture through the tool: loaded, imported into a Cimage buffer at 15 twips per pixel,
// enhanced, and written. The same path as in the window, so the bytes are the window's bytes.
#include <cstdint>
#include <functional>
#include <string>

#include "writer/output_format.h"

namespace cli {

using writer::OutputFormat;

struct Job {
  std::string input;
  std::string output;
  OutputFormat format = OutputFormat::Png;
  int iterations = 8;
  int quality = 95;
  std::uint64_t maxPixels = 0;  // 0: the loader's default
};

struct JobResult {
  bool ok = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t ms = 0;  // exactly what Frankle_Mccann_Retinex returned
  std::string error;    // when not ok: one line naming the file and the reason
  std::string warning;  // when ok: "" or one line saying the picture decoded only partly
};

// Tells whether a path names the same file as one of the inputs (so writing it would destroy an
// input). Called for existing outputs only.
using IsAnInput = std::function<bool(const std::string& path)>;

// Never throws: every failure comes back as a result with its reason.
JobResult RunJob(const Job& job, const IsAnInput& isAnInput);

}  // namespace cli
