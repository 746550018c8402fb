#pragma once
// Copies between an RGB array of any strides (as NumPy describes one: a base pointer and byte steps
// per row, column and channel) and a Cimage buffer (blue, green, red; Stride bytes a row). No
// Python here: the module checks the array and hands over its layout.
#include <cstdint>

#include "image/cimage.h"

namespace pyretinex {

struct ArrayLayout {
  std::uint8_t* data = nullptr;  // pixel (0, 0), red
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t rowStep = 0;      // bytes from a pixel to the one below (may be negative)
  std::int64_t columnStep = 0;   // bytes from a pixel to the one on its right
  std::int64_t channelStep = 0;  // bytes from red to green, and from green to blue
};

// Throws std::invalid_argument (said as ValueError) unless a buffer of height x width pixels can
// be made: both sides at least 1, and the 24-bit buffer (3 * width rounded up to 4, times height)
// within the 2,147,483,647 bytes a buffer can hold.
void CheckBufferSize(std::int64_t height, std::int64_t width);

// Makes `image` a buffer of the array's size (std::bad_alloc when it cannot be had) and copies the
// array's pixels into it, red/green/blue to blue/green/red.
void CopyIntoImage(const ArrayLayout& from, retinex::Cimage& image);

// Copies the buffer's pixels into the array (same size), blue/green/red to red/green/blue.
void CopyFromImage(const retinex::Cimage& image, const ArrayLayout& to);

}  // namespace pyretinex
