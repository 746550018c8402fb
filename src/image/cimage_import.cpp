// Import of a decoded picture into the buffer, at the picture's size in screen pixels.

#include <cstring>
#include <string>

#include "base/checked_narrowing.h"
#include "image/cimage.h"
#include "platform/drawing.h"
#include "platform/screen_metrics.h"
#include "platform/std_picture.h"

namespace retinex {

bool Cimage::LoadPictureFromStdPicture(const platform::StdPicture* StdPic) {
  if (StdPic == nullptr) return false;

  const std::int32_t pictureWidth = StdPic->Width();
  const std::int32_t w = HiMetricToPixel(pictureWidth, true);
  const std::int32_t pictureHeight = StdPic->Height();
  const std::int32_t h = HiMetricToPixel(pictureHeight, false);
  if (!CreateNewImage(w, h)) return false;

  // The whole picture, taken from its bottom edge with a negative height so it lands upright
  // (HiMetric grows upwards, pixel rows downwards), drawn over the whole buffer. A height that
  // converted to at least one pixel is positive, so its negation cannot overflow.
  const std::int32_t sourceTop = StdPic->Height();
  const std::int32_t sourceWidth = StdPic->Width();
  const std::int32_t sourceHeight = StdPic->Height();
  StdPic->Render(hdc_, 0, 0, w, h, 0, sourceTop, sourceWidth, -sourceHeight, nullptr);
  return true;
}

bool Cimage::LoadPictureFromStdPicture(platform::StdPicture&& StdPic) {
  const std::int32_t w = HiMetricToPixel(StdPic.Width(), true);
  const std::int32_t h = HiMetricToPixel(StdPic.Height(), false);
  const std::int64_t stride = (3 * static_cast<std::int64_t>(w) + 3) & ~std::int64_t{3};
  if (w < 1 || h < 1 || w != StdPic.PixelWidth() || h != StdPic.PixelHeight() ||
      stride != StdPic.PixelStride() ||
      StdPic.Pixels().size() < static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(h)) {
    return LoadPictureFromStdPicture(&StdPic);  // drawn: scaled, or in another layout
  }
  // The same rows the drawing would copy, padding bytes zero as in a new buffer.
  platform::PixelSection section{StdPic.ReleasePixels()};
  const std::size_t used = 3 * static_cast<std::size_t>(w);
  for (std::int64_t y = 0; y < h && used < static_cast<std::size_t>(stride); ++y) {
    std::memset(section.memory.data() + y * stride + used, 0, static_cast<std::size_t>(stride) - used);
  }
  return CreateImage(w, h, &section);
}

std::int32_t Cimage::HiMetricToPixel(const std::int32_t& Extent, const bool& Horizontal) const {
  const float twipsPerPixel = Horizontal ? platform::TwipsPerPixelX() : platform::TwipsPerPixelY();
  // Extent * 1440 is formed in 64 bits: beyond about 1.49 million HiMetric it would not fit 32.
  const std::int64_t twips = static_cast<std::int64_t>(Extent) * 1440;
  const double pixels = static_cast<double>(twips) / 2540.0 / static_cast<double>(twipsPerPixel);
  return ToInt32(pixels, [&] {
    return std::string(Horizontal ? "the picture width" : "the picture height") + " of " +
           std::to_string(Extent) + " HiMetric in pixels";
  });
}

}  // namespace retinex
