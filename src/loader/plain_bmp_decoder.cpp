/*
 * Decides whether a BMP is uncompressed, 24-bit and complete, and if so reads its rows straight
 * into a zero-filled block in top-down order. IsPlainBmp vets the headers and the file length;
 * DecodePlainBmp itself checks only that the stride equals the file's padded row. Bottom-up files
 * are read in pieces of about a megabyte into a scratch buffer and copied to mirrored rows;
 * top-down files are read in place.
 */
#include "loader/plain_bmp_decoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace loader {
namespace {

// Little-endian: bytes 01 00 00 00 give 1. The caller keeps at + 4 within head.
std::uint32_t Read32(std::string_view head, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(head[at + i]);
  return value;
}

// Width 5 needs 15 bytes, rounded up to 16.
std::uint64_t RowBytes(std::int32_t width) { return (3 * static_cast<std::uint64_t>(width) + 3) & ~std::uint64_t{3}; }

std::uint64_t Rows(const BmpInfo& bmp) {
  // Widening to 64 bits before negating keeps INT32_MIN from overflowing.
  return bmp.height < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(bmp.height))
                        : static_cast<std::uint64_t>(bmp.height);
}

}  // namespace

bool IsPlainBmp(const BmpInfo& bmp, std::string_view head, const PictureFile& file) {
  if (head.size() < 14 + 40) return false;
  const std::uint32_t headerSize = Read32(head, 14);
  const auto planes = static_cast<unsigned char>(head[26]) | static_cast<unsigned char>(head[27]) << 8;
  if ((headerSize != 40 && headerSize != 108 && headerSize != 124) || planes != 1) return false;
  if (bmp.bitsPerPixel != 24 || bmp.compression != 0 || bmp.width <= 0 || bmp.height == 0 ||
      bmp.height == INT32_MIN) {
    return false;
  }
  // The pixels after the headers, every row of them in the file.
  if (bmp.pixelOffset < 14 + headerSize) return false;
  const std::uint64_t bytes = RowBytes(bmp.width) * Rows(bmp);
  // Comparing against pixelOffset first keeps the unsigned subtraction from wrapping.
  return file.Size() >= bmp.pixelOffset && file.Size() - bmp.pixelOffset >= bytes;
}

std::optional<retinex::ZeroedBlock> DecodePlainBmp(const PictureFile& file, const BmpInfo& bmp,
                                                   std::int32_t stride) {
  const std::uint64_t rowBytes = RowBytes(bmp.width);
  const std::uint64_t rows = Rows(bmp);
  // Rows are copied whole, padding included, so the output row must match the file's.
  if (static_cast<std::uint64_t>(stride) != rowBytes) return std::nullopt;
  retinex::ZeroedBlock pixels(rowBytes * rows);
  const bool bottomUp = bmp.height > 0;
  // Pieces of whole rows, about a megabyte each: read in file order, put where they belong.
  const std::uint64_t rowsPerPiece = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / rowBytes);
  // Width 1000 gives 3000-byte rows and 349 rows a piece; the scratch buffer is needed only for
  // bottom-up files.
  std::vector<std::uint8_t> piece(bottomUp ? static_cast<std::size_t>(rowsPerPiece * rowBytes) : 0);
  for (std::uint64_t first = 0; first < rows; first += rowsPerPiece) {
    const std::uint64_t count = std::min(rowsPerPiece, rows - first);
    const std::size_t size = static_cast<std::size_t>(count * rowBytes);
    const std::uint64_t offset = bmp.pixelOffset + first * rowBytes;
    if (!bottomUp) {
      // A short read returns nothing, so the caller falls back to Qt's reader.
      if (file.ReadInto(offset, pixels.data() + first * rowBytes, size) != size) return std::nullopt;
      continue;
    }
    if (file.ReadInto(offset, piece.data(), size) != size) return std::nullopt;
    for (std::uint64_t r = 0; r < count; ++r) {
      // The first stored row is the bottom one.
      const std::uint64_t y = rows - 1 - (first + r);
      std::memcpy(pixels.data() + y * rowBytes, piece.data() + r * rowBytes, static_cast<std::size_t>(rowBytes));
    }
  }
  // The padding at the end of each row is the file's; the loader's rows end in zeros.
  const std::size_t used = 3 * static_cast<std::size_t>(bmp.width);
  if (used < rowBytes) {
    for (std::uint64_t y = 0; y < rows; ++y) {
      // The copied padding bytes may be nonzero.
      std::memset(pixels.data() + y * rowBytes + used, 0, static_cast<std::size_t>(rowBytes) - used);
    }
  }
  return pixels;
}

}  // namespace loader
