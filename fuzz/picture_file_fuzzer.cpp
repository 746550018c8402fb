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
    // A lower pixel limit than the default keeps each run small; the limit is checked from the
    // header, so a picture over it is refused before decoding.
    loader::LoadOptions options;
    options.maxPixels = 64'000'000;
    const loader::LoadResult loaded = loader::LoadPicture(g_path, options);
    const auto& picture = loaded.picture;
    if (!picture || picture->PixelWidth() < 1 || picture->PixelHeight() < 1) std::abort();
    // A warning names the file and says the picture decoded only partly.
    if (!loaded.warning.empty() && (loaded.warning.rfind(g_path + ": decoded only partly", 0) != 0 ||
                                    loaded.warning.find('\n') != std::string::npos)) {
      std::abort();
    }
    // What loads has its size readable from the header alone, the size it loads at.
    const loader::PictureSize size = loader::ReadPictureSize(g_path, options);
    if (size.width != picture->PixelWidth() || size.height != picture->PixelHeight()) std::abort();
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
