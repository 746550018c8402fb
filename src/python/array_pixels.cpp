/*
 * Checks a picture size and moves pixels between a strided RGB array and a Cimage's blue, green,
 * red rows, swapping red and blue on the way. CopyIntoImage checks the size and creates the image
 * before copying. CopyFromImage expects the image to already cover the array's height and width.
 * Both copies use a fast loop for tightly packed pixels and otherwise walk the array's column and
 * channel steps.
 */
#include "python/array_pixels.h"

#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace pyretinex {

void CheckBufferSize(std::int64_t height, std::int64_t width) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (height < 1 || width < 1) {
    throw std::invalid_argument("an empty picture (" + size + " pixels) cannot be enhanced");
  }
  // Worked case: width 1001 gives rows of (3003 + 3) / 4 * 4 = 3004 bytes, so height may be at
  // most 2147483647 / 3004 = 714874.
  constexpr std::int64_t kLargestBuffer = std::numeric_limits<std::int32_t>::max();
  // Each factor is checked before the product, so nothing here can overflow 64 bits.
  if (width > kLargestBuffer / 3 || height > kLargestBuffer ||
      (3 * width + 3) / 4 * 4 > kLargestBuffer / height) {
    throw std::invalid_argument("a picture of " + size +
                                " pixels is too large: its 24-bit buffer would exceed the "
                                "2,147,483,647 bytes a buffer can hold");
  }
}

void CopyIntoImage(const ArrayLayout& from, retinex::Cimage& image) {
  CheckBufferSize(from.height, from.width);
  // CheckBufferSize has just bounded both sides by the int32 maximum, so these casts keep their
  // values.
  if (!image.CreateNewImage(static_cast<std::int32_t>(from.width),
                            static_cast<std::int32_t>(from.height))) {
    throw std::bad_alloc();
  }
  const std::span<std::uint8_t> bytes = image.PixelBytes();
  const auto stride = static_cast<std::size_t>(image.Stride());
  // Packed means red, green and blue lie in three consecutive bytes and the next pixel follows at
  // once. Rows still advance by rowStep.
  const bool packed = from.columnStep == 3 && from.channelStep == 1;
  for (std::int64_t y = 0; y < from.height; ++y) {
    // rowStep may be negative, so a later row can start before data.
    const std::uint8_t* source = from.data + y * from.rowStep;
    std::uint8_t* target = bytes.data() + static_cast<std::size_t>(y) * stride;
    if (packed) {
      for (std::int64_t x = 0; x < from.width; ++x, source += 3, target += 3) {
        target[0] = source[2];
        target[1] = source[1];
        target[2] = source[0];
      }
    } else {
      for (std::int64_t x = 0; x < from.width; ++x, source += from.columnStep, target += 3) {
        target[0] = source[2 * from.channelStep];
        target[1] = source[from.channelStep];
        target[2] = source[0];
      }
    }
  }
}

// Reads only to.height rows and to.width columns of the image, so the array must not be larger
// than the image.
void CopyFromImage(const retinex::Cimage& image, const ArrayLayout& to) {
  const std::span<std::uint8_t> bytes = image.PixelBytes();
  const auto stride = static_cast<std::size_t>(image.Stride());
  const bool packed = to.columnStep == 3 && to.channelStep == 1;
  for (std::int64_t y = 0; y < to.height; ++y) {
    const std::uint8_t* source = bytes.data() + static_cast<std::size_t>(y) * stride;
    std::uint8_t* target = to.data + y * to.rowStep;
    if (packed) {
      for (std::int64_t x = 0; x < to.width; ++x, source += 3, target += 3) {
        target[0] = source[2];
        target[1] = source[1];
        target[2] = source[0];
      }
    } else {
      for (std::int64_t x = 0; x < to.width; ++x, source += 3, target += to.columnStep) {
        target[0] = source[2];
        target[to.channelStep] = source[1];
        target[2 * to.channelStep] = source[0];
      }
    }
  }
}

}  // namespace pyretinex
