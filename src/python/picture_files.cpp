/*
 * Loads picture files into a Cimage buffer, picks and checks output formats, writes images, and
 * runs one file through load, enhance and write. LoadIntoImage moves the decoded picture's pixels
 * into the buffer and returns the loader's warning. WriteImage and EnhanceFile turn lower-level
 * failures into std::invalid_argument, WriteError, OverflowError or OutOfMemoryError. EnhanceFile
 * keeps a `step` text that each stage updates, so an error reads as the input, the failing stage
 * and the reason.
 */
#include "python/picture_files.h"

#include <exception>
#include <memory>
#include <new>
#include <system_error>

#include "base/errors.h"
#include "io/atomic_file.h"
#include "loader/picture_loader.h"
#include "platform/std_picture.h"
#include "writer/picture_writer.h"

namespace pyretinex {

namespace {

// For example, 640 and 480 give "640x480".
std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

std::string LoadIntoImage(const std::string& path, retinex::Cimage& image,
                          const loader::LoadOptions& options) {
  loader::LoadResult loaded = loader::LoadPicture(path, options);
  const std::shared_ptr<platform::StdPicture> picture = std::move(loaded.picture);
  // The decoded picture is needed no longer: the buffer takes its pixels over.
  const std::int32_t width = picture->PixelWidth(), height = picture->PixelHeight();
  // A false return means no buffer could be made. The size in the message was read before the
  // picture was moved from.
  if (!image.LoadPictureFromStdPicture(std::move(*picture))) {
    throw retinex::OutOfMemoryError(path + ": cannot be imported: no buffer of " +
                                    SizeText(width, height) + " pixels could be made (not enough memory)");
  }
  return std::move(loaded.warning);
}

writer::OutputFormat FormatOfPath(const std::string& path) {
  if (const auto format = writer::FormatFromPath(path)) return *format;
  throw std::invalid_argument(path +
                              ": the name's extension names no format that can be written "
                              "(.png, .bmp, .jpg, .jpeg, .tif, .tiff or .webp); give the format");
}

void WriteImage(const retinex::Cimage& image, const std::filesystem::path& path,
                writer::OutputFormat format, int quality) {
  try {
    // The size check runs before writing, so a size the format cannot hold becomes
    // std::invalid_argument and no file is touched.
    writer::CheckWritable(image.Width(), image.Height(), format);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(path.string() + ": " + e.what());
  }
  try {
    writer::WriteOptions write;
    write.quality = quality;
    writer::WritePicture(image, path, format, write);
  } catch (const io::FileError& e) {
    // A FileError's text is used as the whole message; the generic catch below puts the path in
    // front instead.
    throw WriteError(path.string(), e.what());
  } catch (const std::bad_alloc&) {
    // Rethrown as it is, so the generic catch does not turn running out of memory into a
    // WriteError.
    throw;
  } catch (const std::exception& e) {
    throw WriteError(path.string(), path.string() + ": " + e.what());
  }
}

FileResult EnhanceFile(const FileJob& job,
                       const std::function<std::int32_t(retinex::Cimage&)>& enhance) {
  FileResult result;
  // because() reads `step` when it is called, so a message names whichever stage was current when
  // the error was caught.
  std::string step = "cannot be loaded";
  const auto because = [&](const std::string& why) { return job.input + ": " + step + ": " + why; };
  try {
    std::error_code error;
    // The error_code overload returns false instead of throwing when a path does not exist yet, so
    // a new output file passes.
    if (std::filesystem::equivalent(job.output, job.input, error)) {
      step = "refused";
      throw std::invalid_argument(because("the output " + job.output +
                                          " is the same file as the input, which would be "
                                          "destroyed"));
    }
    retinex::Cimage image;
    loader::LoadOptions load;
    load.maxPixels = job.maxPixels;
    // The output format's side limits, from the input's header before any pixel is decoded.
    load.checkSize = [&](std::int32_t width, std::int32_t height) {
      // While the header's size is checked, the stage reads as writing, so a refused size says the
      // output cannot be written. It then goes back to importing.
      step = "cannot be written to " + job.output;
      try {
        writer::CheckWritable(width, height, job.format);
      } catch (const std::runtime_error& e) {
        throw std::invalid_argument(because(e.what()));
      }
      step = "cannot be imported";
    };
    step = "cannot be imported";
    result.warning = LoadIntoImage(job.input, image, load);

    step = "cannot be written to " + job.output;
    // The output is checked before enhancing, so an unwritable target fails before the
    // enhancement's time is spent.
    io::CheckCanWrite(job.output);

    step = "cannot be enhanced";
    result.ms = enhance(image);
    result.width = image.Width();
    result.height = image.Height();

    step = "cannot be written to " + job.output;
    writer::WriteOptions write;
    write.quality = job.quality;
    // Passing the token on lets a cancellation stop the write as well.
    write.cancel = job.cancel;
    writer::WritePicture(image, job.output, job.format, write);
    return result;
  } catch (const loader::PictureLoadError&) {
    throw;  // names the file and says why
  } catch (const std::invalid_argument&) {
    throw;  // already says it all
  } catch (const retinex::OutOfMemoryError& e) {
    // An OutOfMemoryError from the import already names the file; at other stages it gets the
    // input and stage put in front.
    if (step == "cannot be imported") throw;  // the import's own message names the file
    throw retinex::OutOfMemoryError(because(e.what()));
  } catch (const std::bad_alloc&) {
    throw retinex::OutOfMemoryError(because("not enough memory"));
  } catch (const retinex::OverflowError& e) {
    throw retinex::OverflowError(because(e.what()));
  } catch (const io::FileError& e) {
    // Uses Reason() so that because() adds the input and stage only once.
    throw WriteError(job.output, because(e.Reason()));
  } catch (const WriteError&) {
    throw;
  } catch (const retinex::CancelledError&) {
    throw;
  } catch (const std::exception& e) {
    // Other failures during a write stage become WriteError; any others pass through unchanged.
    if (step.starts_with("cannot be written")) throw WriteError(job.output, because(e.what()));
    throw;  // the caller's own (cancellation, a failed progress callback)
  }
}

}  // namespace pyretinex
