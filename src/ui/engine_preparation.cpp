#include "ui/engine_preparation.h"

#include <cstdint>

#include "image/cimage.h"

namespace ui {

// A small enhancement touches everything the first real one would set up: the thread pool and its
// arenas, the kernels chosen for the processor, the lookup tables.
void PrepareEngine() {
  try {
    retinex::Cimage image;
    constexpr std::int32_t kSide = 64;
    if (!image.CreateNewImage(kSide, kSide)) return;
    const auto bytes = image.PixelBytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(16 + (i * 37) % 224);
    }
    image.Frankle_Mccann_Retinex(1);
    image.DisposeResource();
  } catch (...) {
    // Only a head start: whatever fails here fails again, and is reported, where it matters.
  }
}

EnginePreparation::EnginePreparation() : thread_(&PrepareEngine) {}

EnginePreparation::~EnginePreparation() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace ui
