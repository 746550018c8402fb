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

std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

void LoadIntoImage(const std::string& path, retinex::Cimage& image, std::string& warning) {
  warning.clear();
  const std::shared_ptr<platform::StdPicture> picture = loader::LoadPicture(path);
  if (!image.LoadPictureFromStdPicture(picture.get())) {
    throw retinex::OutOfMemoryError(path + ": cannot be imported: no buffer of " +
                                    SizeText(picture->PixelWidth(), picture->PixelHeight()) +
                                    " pixels could be made (not enough memory)");
  }
}

writer::OutputFormat FormatOfPath(const std::string& path) {
  if (const auto format = writer::FormatFromPath(path)) return *format;
  throw std::invalid_argument(path +
                              ": the name's extension names no format that can be written "
                              "(.png, .bmp, .jpg or .jpeg); give the format");
}

void WriteImage(const retinex::Cimage& image, const std::filesystem::path& path,
                writer::OutputFormat format, int quality) {
  try {
    writer::CheckWritable(image.Width(), image.Height(), format);
  } catch (const std::runtime_error& e) {
    throw std::invalid_argument(path.string() + ": " + e.what());
  }
  try {
    writer::WritePicture(image, path, format, writer::WriteOptions{quality});
  } catch (const io::FileError& e) {
    throw WriteError(path.string(), e.what());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw WriteError(path.string(), path.string() + ": " + e.what());
  }
}

FileResult EnhanceFile(const FileJob& job,
                       const std::function<std::int32_t(retinex::Cimage&)>& enhance) {
  FileResult result;
  std::string step = "cannot be loaded";
  const auto because = [&](const std::string& why) { return job.input + ": " + step + ": " + why; };
  try {
    std::error_code error;
    if (std::filesystem::equivalent(job.output, job.input, error)) {
      step = "refused";
      throw std::invalid_argument(because("the output " + job.output +
                                          " is the same file as the input, which would be "
                                          "destroyed"));
    }
    retinex::Cimage image;
    step = "cannot be imported";
    LoadIntoImage(job.input, image, result.warning);

    step = "cannot be written to " + job.output;
    try {
      writer::CheckWritable(image.Width(), image.Height(), job.format);
    } catch (const std::runtime_error& e) {
      throw std::invalid_argument(because(e.what()));
    }
    io::CheckCanWrite(job.output);

    step = "cannot be enhanced";
    result.ms = enhance(image);
    result.width = image.Width();
    result.height = image.Height();

    step = "cannot be written to " + job.output;
    writer::WritePicture(image, job.output, job.format, writer::WriteOptions{job.quality});
    return result;
  } catch (const loader::PictureLoadError&) {
    throw;  // names the file and says why
  } catch (const std::invalid_argument&) {
    throw;  // already says it all
  } catch (const retinex::OutOfMemoryError& e) {
    if (step == "cannot be imported") throw;  // the import's own message names the file
    throw retinex::OutOfMemoryError(because(e.what()));
  } catch (const std::bad_alloc&) {
    throw retinex::OutOfMemoryError(because("not enough memory"));
  } catch (const retinex::OverflowError& e) {
    throw retinex::OverflowError(because(e.what()));
  } catch (const io::FileError& e) {
    throw WriteError(job.output, because(e.Reason()));
  } catch (const WriteError&) {
    throw;
  } catch (const std::exception& e) {
    if (step.starts_with("cannot be written")) throw WriteError(job.output, because(e.what()));
    throw;  // the caller's own (cancellation, a failed progress callback)
  }
}

}  // namespace pyretinex
