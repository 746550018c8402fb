// Feeds arbitrary bytes, as a picture file, through the loader, the import into the buffer and a
// one-iteration enhancement. A file either loads into a picture of its size or is refused with a
// PictureLoadError; nothing may crash, hang or read outside a buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/cimage.h"
#include "base/errors.h"
#include "loader/picture_loader.h"
#include "platform/drawing.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_path = "/tmp/picture_file_fuzzer." + std::to_string(::getpid());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(g_path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  const std::size_t contexts = platform::LiveDeviceContexts();
  const std::size_t bitmaps = platform::LiveBitmaps();
  try {
    const auto picture = loader::LoadPicture(g_path);
    if (!picture || picture->PixelWidth() < 1 || picture->PixelHeight() < 1) std::abort();
    retinex::Cimage image;
    if (image.LoadPictureFromStdPicture(picture.get())) {
      if (image.Width() != picture->PixelWidth() || image.Height() != picture->PixelHeight()) {
        std::abort();
      }
      if (static_cast<std::int64_t>(image.Width()) * image.Height() <= (1 << 16)) {
        try {
          image.Frankle_Mccann_Retinex(1);
        } catch (const retinex::OverflowError&) {
          // A channel whose maximum is 1 is refused before any byte is written.
        }
      }
    }
  } catch (const loader::PictureLoadError&) {
    // Refused with a reason: the expected outcome for most inputs.
  }
  if (platform::LiveDeviceContexts() != contexts || platform::LiveBitmaps() != bitmaps) std::abort();
  return 0;
}
