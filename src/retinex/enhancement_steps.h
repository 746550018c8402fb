#pragma once
// The steps of the enhancement around the propagation: channel maxima, the logarithmic lookup
// tables, the forward transform into channel planes and the exponential back transform to bytes.
#include <array>
#include <cstdint>

#include "image/cimage.h"

namespace retinex {

// A view of a 24-bit buffer in the shared layout (blue, green, red; rows top-down).
struct PixelBuffer {
  std::uint8_t* bytes = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
  std::uint8_t* Row(std::int64_t y) const { return bytes + y * stride; }
};

inline constexpr const char* kChannelNames[3] = {"blue", "green", "red"};

// A byte comes back as exp(5.54 * v), so v = 1 gives 255.
inline constexpr double kBackTransformScale = 5.54;

// The largest byte of each channel (0 for an empty buffer).
std::array<std::uint8_t, 3> ChannelMaxima(const PixelBuffer& buffer);

// Entry i is ln(i + 1) / ln(maximum), computed in double precision and rounded to single. A maximum
// of 0 gives -0 in every entry; a maximum of 1 raises OverflowError (entry 1 is +infinity).
using LookupTable = std::array<float, 256>;
LookupTable LogLookupTable(std::uint8_t maximum, int channel);

// The three planes (blue, green, red) take the table values of their bytes, bit for bit.
void ForwardTransform(const PixelBuffer& buffer, const std::array<LookupTable, 3>& tables,
                      std::array<ChannelPlane, 3>& planes);

// The byte of a plane value: exp(5.54 * v) rounded (ties to even) to a 16-bit integer, then clamped
// to 0..255. A value whose exponential does not fit a 16-bit integer, or NaN, raises OverflowError;
// `x`, `y` and `channel` only name the place in the message.
std::uint8_t BackTransformByte(float v, std::int64_t x, std::int64_t y, int channel);

// Writes the planes back into the buffer pixel by pixel, blue before green before red. When a value
// fails, the bytes written before it stay written and every later byte keeps its value.
void BackTransform(const std::array<ChannelPlane, 3>& planes, const PixelBuffer& buffer);

}  // namespace retinex
