#include "cli/enhance_job.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

#include "image/cimage.h"
#include "io/atomic_file.h"
#include "loader/picture_loader.h"
#include "platform/std_picture.h"
#include "retinex/prepare_engine.h"
#include "writer/picture_writer.h"

namespace cli {

namespace {

std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Runs one step, turning whatever it throws into the picture's error: "<input>: <step>: <why>"
// (the loader's messages name the file themselves). `step` is read when the failure comes, so a
// step may change it as it goes.
template <typename Step>
void Guarded(const Job& job, PictureInWork& picture, const std::string& step, Step&& run) {
  const auto fail = [&](const std::string& why) {
    picture.result.ok = false;
    picture.result.error = why;
    picture.image.reset();
  };
  try {
    run();
  } catch (const retinex::CancelledError&) {
    picture.result.ok = false;
    picture.result.cancelled = true;
    picture.image.reset();
  } catch (const loader::PictureLoadError& e) {
    fail(e.what());
  } catch (const io::FileError& e) {
    fail(job.input + ": " + step + ": " + e.Reason());
  } catch (const std::bad_alloc&) {
    fail(job.input + ": " + step + ": not enough memory");
  } catch (const std::exception& e) {
    fail(job.input + ": " + step + ": " + e.what());
  }
}

}  // namespace

PictureInWork LoadStep(const Job& job, const IsAnInput& isAnInput, bool readyMemory) {
  PictureInWork picture;
  std::string step = "cannot be loaded";
  Guarded(job, picture, step, [&] {
    std::error_code error;
    if (std::filesystem::exists(job.output, error) && isAnInput(job.output)) {
      picture.result.error = job.input + ": refused: the output " + job.output +
                             " is the same file as an input, which would be destroyed";
      return;
    }
    auto image = std::make_unique<retinex::Cimage>();
    {
      loader::LoadOptions load;
      if (job.maxPixels != 0) load.maxPixels = job.maxPixels;
      // The output format's side limits, from the input's header before any pixel is decoded.
      load.checkSize = [&](std::int32_t w, std::int32_t h) {
        step = "cannot be written to " + job.output;
        writer::CheckWritable(w, h, job.format);
        step = "cannot be loaded";
        if (readyMemory) {
          // The engine's one-time work where it pays (a small picture), or else this picture's
          // working memory, readied while the picture is decoded. A failure is only a lost head
          // start.
          try {
            picture.memoryReady = std::async(std::launch::async, [w, h, n = job.iterations] {
              if (retinex::EngineWarmUpPays(w, h, n)) {
                try {
                  retinex::PrepareEngine();
                } catch (...) {
                }
              } else {
                retinex::PrepareWorkingMemory(w, h, n);
              }
            });
          } catch (const std::system_error&) {
            // No thread for it: the enhancement maps its memory itself.
          }
        }
      };
      loader::LoadResult result = loader::LoadPicture(job.input, load);
      picture.result.warning = std::move(result.warning);
      const std::shared_ptr<platform::StdPicture> loaded = std::move(result.picture);
      step = "cannot be imported";
      // The decoded picture is needed no longer: the buffer takes its pixels over.
      const std::int32_t width = loaded->PixelWidth(), height = loaded->PixelHeight();
      if (!image->LoadPictureFromStdPicture(std::move(*loaded))) {
        picture.result.error = job.input + ": cannot be imported: no buffer of " +
                               SizeText(width, height) + " pixels could be made (not enough memory)";
        return;
      }
    }  // the decoded picture is released before the enhancement needs its memory
    picture.image = std::move(image);
  });
  if (picture.Failed()) return picture;
  Guarded(job, picture, "cannot be written to " + job.output, [&] {
    writer::CheckWritable(picture.image->Width(), picture.image->Height(), job.format);
    io::CheckCanWrite(job.output);
  });
  return picture;
}

void EnhanceStep(const Job& job, PictureInWork& picture,
                 const retinex::EnhancementObserver& observer) {
  if (picture.Failed()) return;
  // The readying started while the picture was read, and the engine's one-time work where it
  // pays, are finished before the clock starts, rather than run beside it.
  if (picture.memoryReady.valid()) picture.memoryReady.wait();
  if (retinex::EngineWarmUpPays(picture.image->Width(), picture.image->Height(), job.iterations)) {
    try {
      retinex::PrepareEngine();
    } catch (...) {
      // Only a head start is lost: the enhancement does the same work itself.
    }
  }
  Guarded(job, picture, "cannot be enhanced", [&] {
    picture.result.ms = picture.image->Frankle_Mccann_Retinex(
        job.iterations, retinex::RetinexEngine::Fast, observer);
    picture.result.width = picture.image->Width();
    picture.result.height = picture.image->Height();
  });
}

void WriteStep(const Job& job, PictureInWork& picture, const retinex::CancellationToken* cancel) {
  if (picture.Failed()) return;
  Guarded(job, picture, "cannot be written to " + job.output, [&] {
    writer::WriteOptions options;
    options.quality = job.quality;
    options.pngCompression = job.pngCompression;
    options.cancel = cancel;
    writer::WritePicture(*picture.image, job.output, job.format, options);
    picture.result.ok = true;
  });
  picture.image.reset();
}

JobResult RunJob(const Job& job, const IsAnInput& isAnInput) {
  PictureInWork picture = LoadStep(job, isAnInput, true);
  EnhanceStep(job, picture, {});
  WriteStep(job, picture, nullptr);
  return picture.result;
}

}  // namespace cli
