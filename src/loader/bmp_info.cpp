/*
 * Reads little-endian fields at fixed offsets of the 14-byte file header and the information
 * header that follows it, then derives the pixel byte count and the channel-widening tables from
 * the parsed values.
 */
#include "loader/bmp_info.h"

#include <bit>
#include <cstring>

namespace loader {

namespace {

std::uint32_t Read32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  // The byte at at+3 is taken first and ends up highest, so the four bytes are read as
  // little-endian; nothing is bounds-checked here, so callers must first ensure at+3 lies inside
  // `bytes`.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

std::uint16_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

// The channel masks of 16 and 32-bit pixels: given right after a 40-byte header or at the same
// place inside a longer one, or the defaults (5 bits each for 16-bit pixels, 8 bits each for 32-bit ones).
std::array<std::uint32_t, 3> Masks(std::string_view head, std::uint16_t bits,
                                   std::uint32_t compression) {
  // The masks sit at file offsets 54, 58 and 62, so all 12 bytes after the 40-byte header (66
  // bytes in all) must be present, or the defaults are used.
  if ((compression == kBmpBitfields || compression == kBmpAlphaBitfields) && head.size() >= 14 + 40 + 12) {
    return {Read32(head, 54), Read32(head, 58), Read32(head, 62)};
  }
  if (bits == 16) return {0x7C00, 0x03E0, 0x001F};
  if (bits == 32) return {0x00FF0000, 0x0000FF00, 0x000000FF};
  return {0, 0, 0};
}

}  // namespace

std::optional<std::uint64_t> BmpInfo::UncompressedPixelBytes() const {
  if (compression != 0 && compression != kBmpBitfields && compression != kBmpAlphaBitfields) return std::nullopt;
  // No rows, or a width that is not positive, leaves no size to compute.
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  const std::uint64_t rowBits = static_cast<std::uint64_t>(width) * bitsPerPixel;
  // Rows are padded to 4 bytes: width 3 at 24 bits gives rowBits 72, and (72 + 31) / 32 * 4 = 12
  // bytes.
  const std::uint64_t stride = (rowBits + 31) / 32 * 4;
  const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
  return stride * rows;
}

std::optional<BmpInfo> ReadBmpInfo(std::string_view head) {
  // 30 bytes cover every read of the core-header branch, the last of which is at offset 24.
  if (head.size() < 14 + 16 || head[0] != 'B' || head[1] != 'M') return std::nullopt;
  BmpInfo info;
  info.pixelOffset = Read32(head, 10);
  const std::uint32_t headerSize = Read32(head, 14);
  // These sizes are unsigned 16-bit values, so a core header never yields a negative, top-down
  // height.
  if (headerSize == 12) {  // the old OS/2 core header: 16-bit sizes, no compression
    info.width = Read16(head, 18);
    info.height = Read16(head, 20);
    info.bitsPerPixel = Read16(head, 24);
    return info;
  }
  // 54 bytes cover each read below, up to the image size at offset 34.
  if (headerSize < 40 || head.size() < 14 + 40) return std::nullopt;
  info.width = static_cast<std::int32_t>(Read32(head, 18));
  info.height = static_cast<std::int32_t>(Read32(head, 22));
  info.bitsPerPixel = Read16(head, 28);
  info.compression = Read32(head, 30);
  info.imageSize = Read32(head, 34);
  if (info.bitsPerPixel == 16 || info.bitsPerPixel == 32) {
    info.masks = Masks(head, info.bitsPerPixel, info.compression);
  }
  return info;
}

std::array<std::array<std::uint8_t, 256>, 3> ChannelWideningTables(const BmpInfo& info) {
  std::array<std::array<std::uint8_t, 256>, 3> tables{};
  for (int c = 0; c < 3; ++c) {
    const int bits = std::popcount(info.masks[c]);
    for (int v = 0; v < 256; ++v) {
      if (bits == 0 || bits >= 8) {
        tables[c][v] = static_cast<std::uint8_t>(v);
      } else {
        // Example for a 5-bit channel: v = 0x80 gives value 16 and top 31, and (16 * 255 + 15) /
        // 31 = 132; v = 0xF8 gives 31, which maps to 255.
        const int value = v >> (8 - bits);
        const int top = (1 << bits) - 1;
        tables[c][v] = static_cast<std::uint8_t>((value * 255 + top / 2) / top);
      }
    }
  }
  return tables;
}

bool NeedsWidening(const BmpInfo& info) {
  for (std::uint32_t mask : info.masks) {
    // This is the same condition under which ChannelWideningTables builds a table that is not the
    // identity.
    const int bits = std::popcount(mask);
    if (bits > 0 && bits < 8) return true;
  }
  return false;
}

}  // namespace loader
