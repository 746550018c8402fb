#pragma once
// One picture through the tool: loaded, imported into a Cimage buffer at 15 twips per pixel,
// enhanced, and written. The same path as in the window, so the bytes are the window's bytes.
// The three steps are separate so that a batch can overlap the reading and writing of one
// picture with the enhancement of another.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "writer/output_format.h"

namespace cli {

using writer::OutputFormat;

struct Job {
  std::string input;
  std::string output;
  OutputFormat format = OutputFormat::Png;
  int iterations = 8;
  int quality = 95;
  int pngCompression = -1;
  std::uint64_t maxPixels = 0;  // 0: the loader's default
};

struct JobResult {
  bool ok = false;
  bool cancelled = false;  // stopped by an interruption: not a failure of the picture
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t ms = 0;  // exactly what Frankle_Mccann_Retinex returned
  std::string error;    // when not ok: one line naming the file and the reason
  std::string warning;  // "" or one line saying the picture decoded only partly
};

// Tells whether a path names the same file as one of the inputs (so writing it would destroy an
// input). Called for existing outputs only.
using IsAnInput = std::function<bool(const std::string& path)>;

// A picture between the steps: its buffer, and the result so far. None of the steps throws:
// a failure is recorded in `result` (ok false) and the later steps do nothing.
struct PictureInWork {
  std::unique_ptr<retinex::Cimage> image;
  JobResult result;
  // The enhancement's working memory being readied on another thread (see LoadStep), if it is.
  std::future<void> memoryReady;
  bool Failed() const { return !result.error.empty() || result.cancelled; }
};

// Loads and imports the picture, and checks that the output can be written (the format takes
// its size, the folder exists and is writable, the output is not an input) before any time is
// spent enhancing it. With `readyMemory`, the enhancement's working memory is readied on another
// thread while the picture decodes, once its header has given the size (for the first picture of
// a run; later ones find the memory of the one before them kept).
PictureInWork LoadStep(const Job& job, const IsAnInput& isAnInput, bool readyMemory = false);
// Enhances the buffer in place, reporting to `observer`; a cancelled enhancement leaves the
// picture marked cancelled.
void EnhanceStep(const Job& job, PictureInWork& picture,
                 const retinex::EnhancementObserver& observer);
// Writes the buffer (the writer stops, leaving nothing, when `cancel` is raised) and releases it.
void WriteStep(const Job& job, PictureInWork& picture, const retinex::CancellationToken* cancel);

// The three steps one after the other. Never throws.
JobResult RunJob(const Job& job, const IsAnInput& isAnInput);

}  // namespace cli
