#pragma once
// Reaches the private steps of the enhancement and the import so tests can check them one by one.
#include "image/cimage.h"

namespace retinex {

struct CimageTestAccess {
  static void RetinexChannel(ChannelPlane& plane, std::int32_t width, std::int32_t height,
                             std::int32_t iteration) {
    Cimage::RetinexChannel(plane, width, height, iteration);
  }
  static void ProductUpdate(const ChannelPlane& plane, ChannelPlane& op, ChannelPlane& np,
                            std::int32_t dx, std::int32_t dy, std::int32_t width,
                            std::int32_t height) {
    Cimage::ProductUpdate(plane, op, np, dx, dy, width, height);
  }
  static std::int32_t HiMetricToPixel(const Cimage& image, std::int32_t extent, bool horizontal) {
    return image.HiMetricToPixel(extent, horizontal);
  }
};

}  // namespace retinex
