/*
 * Converts a 24-bit buffer into three float planes and back: ChannelMaxima finds each channel's
 * largest byte, and LogLookupTable turns that maximum into a 256-entry table. ForwardTransform
 * maps every byte through its channel's table, and BackTransform turns each plane value into a
 * byte through BackTransformByte. The tables must be built from the maxima before ForwardTransform
 * runs.
 */
#include "retinex/enhancement_steps.h"

#include <cmath>
#include <string>

#include "base/checked_narrowing.h"

namespace retinex {

std::array<std::uint8_t, 3> ChannelMaxima(const PixelBuffer& buffer) {
  std::array<std::uint8_t, 3> maxima{0, 0, 0};
  for (std::int64_t y = 0; y < buffer.height; ++y) {
    const std::uint8_t* row = buffer.Row(y);
    for (std::int64_t x = 0; x < buffer.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Each pixel takes three bytes, so channel c of pixel x sits at byte 3 * x + c of the row.
        if (row[3 * x + c] > maxima[c]) maxima[c] = row[3 * x + c];
      }
    }
  }
  return maxima;
}

LookupTable LogLookupTable(std::uint8_t maximum, int channel) {
  LookupTable table{};
  // With a maximum of 255, entry 254 is ln 255 / ln 255 = 1, which the back transform turns back
  // into 255.
  const double divisor = std::log(static_cast<double>(maximum));
  for (int i = 0; i < 256; ++i) {
    const double quotient = std::log(static_cast<double>(i + 1)) / divisor;
    table[i] = ToSingle(quotient, [&] {
      return "lookup table entry " + std::to_string(i) + " of the " + kChannelNames[channel] +
             " channel, whose maximum is " + std::to_string(maximum) + ",";
    });
  }
  return table;
}

void ForwardTransform(const PixelBuffer& buffer, const std::array<LookupTable, 3>& tables,
                      std::array<ChannelPlane, 3>& planes) {
  for (std::int64_t y = 0; y < buffer.height; ++y) {
    const std::uint8_t* row = buffer.Row(y);
    for (std::int64_t x = 0; x < buffer.width; ++x) {
      // The planes are packed with no padding (index y * width + x), unlike the buffer's rows,
      // which are `stride` bytes apart.
      const std::size_t index = static_cast<std::size_t>(y * buffer.width + x);
      for (int c = 0; c < 3; ++c) planes[c][index] = tables[c][row[3 * x + c]];
    }
  }
}

std::uint8_t BackTransformByte(float v, std::int64_t x, std::int64_t y, int channel) {
  const double e = std::exp(kBackTransformScale * static_cast<double>(v));
  const std::int16_t n = ToInt16(e, [&] {
    return std::string("the ") + kChannelNames[channel] + " value exp(5.54 * " +
           DescribeValue(v) + ") of pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  });
  // Rounding comes before clamping: v = 1.01 gives exp(5.5954), about 269, which is clamped to
  // 255.
  return n > 255 ? 255 : (n < 0 ? 0 : static_cast<std::uint8_t>(n));
}

void BackTransform(const std::array<ChannelPlane, 3>& planes, const PixelBuffer& buffer) {
  for (std::int64_t y = 0; y < buffer.height; ++y) {
    std::uint8_t* row = buffer.Row(y);
    for (std::int64_t x = 0; x < buffer.width; ++x) {
      const std::size_t index = static_cast<std::size_t>(y * buffer.width + x);
      for (int c = 0; c < 3; ++c) row[3 * x + c] = BackTransformByte(planes[c][index], x, y, c);
    }
  }
}

}  // namespace retinex
