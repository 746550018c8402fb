#pragma once
#include <cstdint>

namespace platform {

// The 40-byte information header that describes an uncompressed device-independent bitmap.
// A negative height means the rows are stored top-down (row 0 is the top row).
struct BitmapInfoHeader {
  std::uint32_t headerSize = 0;  // 40
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 0;        // 1
  std::uint16_t bitsPerPixel = 0;  // 24
  std::uint32_t compression = 0;   // 0: uncompressed
  std::uint32_t imageSize = 0;     // bytes of pixel memory, may be 0
  std::int32_t xPixelsPerMeter = 0;
  std::int32_t yPixelsPerMeter = 0;
  std::uint32_t coloursUsed = 0;
  std::uint32_t importantColours = 0;
};
static_assert(sizeof(BitmapInfoHeader) == 40, "the bitmap header is exactly 40 bytes");

inline constexpr std::uint32_t kBitmapHeaderSize = 40;
inline constexpr std::uint32_t kUncompressed = 0;
inline constexpr std::uint32_t kDibRgbColours = 0;

}  // namespace platform
