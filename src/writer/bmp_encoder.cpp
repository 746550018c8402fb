/*
 * Encodes a validated picture as a 24-bit BMP. The 54 header bytes are built in a local array and
 * sent first. The source rows are then copied last to first into a zeroed buffer of whole padded
 * rows, and each full buffer is handed to sink in file order.
 */
#include "writer/bmp_encoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace writer {
namespace {

// Little-endian, as BMP stores every field.
void PutU16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::uint8_t* at, std::uint32_t value) {
  PutU16(at, value);
  PutU16(at + 2, value >> 16);
}

}  // namespace

void EncodeBmp(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
               std::int32_t stride, std::int32_t dotsPerMeterX, std::int32_t dotsPerMeterY,
               const std::function<void(std::span<const std::byte>)>& sink) {
  // The stride must cover 3 bytes per pixel, compared in 64 bits so 3 * width cannot overflow.
  if (pixels == nullptr || width < 1 || height < 1 || stride < 3 * static_cast<std::int64_t>(width)) {
    throw std::runtime_error("there is no picture to write");
  }
  constexpr std::uint64_t kHeaders = 14 + 40;
  const std::uint64_t rowBytes = 3 * static_cast<std::uint64_t>(width);
  // Rows pad to a multiple of 4: width 5 gives 15 bytes, padded to 16.
  const std::uint64_t paddedRow = (rowBytes + 3) / 4 * 4;
  const std::uint64_t imageBytes = paddedRow * static_cast<std::uint64_t>(height);
  // Sizes are computed in 64 bits, so this check itself cannot overflow the 32-bit fields it
  // guards.
  if (kHeaders + imageBytes > UINT32_MAX) {
    throw std::runtime_error("a BMP file holds at most 4 GiB; this picture of " + std::to_string(width) +
                             "x" + std::to_string(height) + " pixels needs " +
                             std::to_string(kHeaders + imageBytes) + " bytes");
  }

  // The rest of the array is zero-initialised, which also covers the colour-count fields.
  std::uint8_t headers[kHeaders] = {'B', 'M'};
  PutU32(headers + 2, static_cast<std::uint32_t>(kHeaders + imageBytes));  // file size
  PutU32(headers + 10, static_cast<std::uint32_t>(kHeaders));              // offset of the pixels
  PutU32(headers + 14, 40);                                                // information header size
  PutU32(headers + 18, static_cast<std::uint32_t>(width));
  PutU32(headers + 22, static_cast<std::uint32_t>(height));  // positive: rows bottom-up
  PutU16(headers + 26, 1);                                   // planes
  PutU16(headers + 28, 24);                                  // bits per pixel
  PutU32(headers + 30, 0);                                   // uncompressed
  PutU32(headers + 34, static_cast<std::uint32_t>(imageBytes));
  PutU32(headers + 38, static_cast<std::uint32_t>(dotsPerMeterX));
  PutU32(headers + 42, static_cast<std::uint32_t>(dotsPerMeterY));
  // Colours used and important colours: 0.
  sink(std::as_bytes(std::span(headers)));

  // Whole rows gathered into pieces of about a megabyte; the padding stays zero.
  const std::uint64_t rowsPerPiece = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / paddedRow);
  // Sized for no more rows than the picture has; zeroed once, and since every row copies only
  // rowBytes at the same offsets, the padding bytes stay zero across reuse.
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(rowsPerPiece, height) * paddedRow), 0);
  std::size_t filled = 0;
  // Last row first, as the positive height stored in the header requires.
  for (std::int64_t y = std::int64_t{height} - 1; y >= 0; --y) {
    std::memcpy(piece.data() + filled, pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                static_cast<std::size_t>(rowBytes));
    filled += static_cast<std::size_t>(paddedRow);
    // Sent when full, or at the top row with whatever part is filled.
    if (filled == piece.size() || y == 0) {
      sink(std::as_bytes(std::span(piece.data(), filled)));
      filled = 0;
    }
  }
}

}  // namespace writer
