#include "cli/enhance_job.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <new>

#include "io/atomic_file.h"
#include "writer/picture_writer.h"
#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "platform/std_picture.h"

namespace cli {

namespace {

std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

JobResult RunJob(const Job& job, const IsAnInput& isAnInput) {
  JobResult result;
  const auto fail = [&](const std::string& why) {
    result.ok = false;
    result.error = why;
    return result;
  };
  // The step that failed, for messages that do not come from the loader (which names the file).
  std::string step = "cannot be loaded";
  try {
    std::error_code error;
    if (std::filesystem::exists(job.output, error) && isAnInput(job.output)) {
      return fail(job.input + ": refused: the output " + job.output +
                  " is the same file as an input, which would be destroyed");
    }

    retinex::Cimage image;
    {
      loader::LoadOptions load;
      if (job.maxPixels != 0) load.maxPixels = job.maxPixels;
      // The output format's side limits, from the input's header before any pixel is decoded.
      load.checkSize = [&](std::int32_t w, std::int32_t h) {
        step = "cannot be written to " + job.output;
        writer::CheckWritable(w, h, job.format);
        step = "cannot be loaded";
      };
      loader::LoadResult loaded = loader::LoadPicture(job.input, load);
      result.warning = std::move(loaded.warning);
      const std::shared_ptr<platform::StdPicture> picture = std::move(loaded.picture);
      step = "cannot be imported";
      if (!image.LoadPictureFromStdPicture(picture.get())) {
        return fail(job.input + ": cannot be imported: no buffer of " +
                    SizeText(picture->PixelWidth(), picture->PixelHeight()) +
                    " pixels could be made (not enough memory)");
      }
    }  // the decoded picture is released before the enhancement needs its memory

    step = "cannot be written to " + job.output;
    writer::CheckWritable(image.Width(), image.Height(), job.format);
    io::CheckCanWrite(job.output);

    step = "cannot be enhanced";
    result.ms = image.Frankle_Mccann_Retinex(job.iterations);
    result.width = image.Width();
    result.height = image.Height();

    step = "cannot be written to " + job.output;
    writer::WritePicture(image, job.output, job.format, writer::WriteOptions{job.quality});
    result.ok = true;
    return result;
  } catch (const loader::PictureLoadError& e) {
    return fail(e.what());
  } catch (const io::FileError& e) {
    return fail(job.input + ": " + step + ": " + e.Reason());
  } catch (const std::bad_alloc&) {
    return fail(job.input + ": " + step + ": not enough memory");
  } catch (const std::exception& e) {
    return fail(job.input + ": " + step + ": " + e.what());
  }
}

}  // namespace cli
