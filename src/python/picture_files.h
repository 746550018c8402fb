#pragma once
// Picture files for the Python module: loaded through the project's loader and imported into a
// Cimage buffer exactly as the tool does, and written through the project's picture writer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "retinex/enhancement_observer.h"
#include "writer/output_format.h"

namespace pyretinex {

// A picture file that could not be written (said as OSError with the file's name). what() is the
// whole message; path() the file.
class WriteError : public std::runtime_error {
 public:
  WriteError(std::string path, const std::string& message)
      : std::runtime_error(message), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Loads `path` and imports it into `image` at its own pixel size (15 twips per pixel, as the tool
// and the window at 96 dots per inch). `options` are the loader's (its pixel limit; a size check
// before decoding). Throws loader::PictureLoadError for a file that is not a loadable picture and
// retinex::OutOfMemoryError when no buffer can be made for it. Returns the loader's warning when
// the picture decoded only in part, and an empty text otherwise.
std::string LoadIntoImage(const std::string& path, retinex::Cimage& image,
                          const loader::LoadOptions& options);

// Writes `image` to `path` safely (a failure leaves no file, and an older one as it was). Throws
// std::invalid_argument when the format cannot hold a picture of this size and WriteError when the
// file cannot be written.
void WriteImage(const retinex::Cimage& image, const std::filesystem::path& path,
                writer::OutputFormat format, int quality);

// The format a file name asks for; std::invalid_argument when its extension names none.
writer::OutputFormat FormatOfPath(const std::string& path);

struct FileJob {
  std::string input;
  std::string output;
  writer::OutputFormat format = writer::OutputFormat::Png;
  int quality = 95;
  std::uint64_t maxPixels = loader::kDefaultMaxPixels;
  const retinex::CancellationToken* cancel = nullptr;  // also stops the writing
};

struct FileResult {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t ms = 0;   // what the enhancement returned
  std::string warning;   // the loader's, when the input decoded only in part
};

// One picture file through the tool's steps: the output must not be the input under any name;
// load (the output format's size limits checked from the header, before decoding) and import;
// check that the output's folder can be written;
// `enhance` (which returns the milliseconds); write. Every error's message reads as the tool's
// line for it: the input, the step that failed, and why. Errors keep their kind: PictureLoadError,
// OverflowError, OutOfMemoryError, std::invalid_argument (a refused size or an output that is an
// input), WriteError, and whatever `enhance` throws besides (cancellation) unchanged.
FileResult EnhanceFile(const FileJob& job,
                       const std::function<std::int32_t(retinex::Cimage&)>& enhance);

}  // namespace pyretinex
