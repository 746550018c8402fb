#pragma once
// The few facts of a BMP file's headers the loader needs around Qt's BMP reader: the size (to
// refuse pictures too large before decoding, and to tell "too large" from "corrupt" when the
// reader refuses a header), where the pixels start and how many bytes they take (to recognise a
// truncated file), and the channel masks of 16 and 32-bit pixels (to widen narrow channels to the
// full 0..255 range).
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace loader {

struct BmpInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows stored top-down
  std::uint16_t bitsPerPixel = 0;
  std::uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 6 bit fields with alpha
  std::uint32_t pixelOffset = 0;  // from the start of the file
  std::uint32_t imageSize = 0;    // as the header gives it; may be 0 for uncompressed pixels
  std::array<std::uint32_t, 3> masks{};  // red, green, blue; zero when the pixels have no masks

  // Bytes the pixels take when uncompressed (rows padded to 4 bytes), or nullopt when that cannot
  // be known from the header (compressed pixels) or does not fit 64 bits.
  std::optional<std::uint64_t> UncompressedPixelBytes() const;
};

inline constexpr std::uint32_t kBmpRle8 = 1;
inline constexpr std::uint32_t kBmpRle4 = 2;
inline constexpr std::uint32_t kBmpBitfields = 3;
inline constexpr std::uint32_t kBmpAlphaBitfields = 6;  // bit fields with an alpha mask, uncompressed

// Parses the file and information headers at the start of `head` (at least the first 70 bytes of
// the file when there are that many). nullopt when it is not a BMP or the headers are cut short.
std::optional<BmpInfo> ReadBmpInfo(std::string_view head);

// For each channel (red, green, blue), a table that widens the values Qt's reader gives for a
// channel narrower than 8 bits (v shifted left to the top of the byte) to the full range
// (v * 255 / (2^bits - 1), rounded). Identity tables for channels of 8 bits or more. Applying a
// table to values that are already full-range leaves them unchanged.
std::array<std::array<std::uint8_t, 256>, 3> ChannelWideningTables(const BmpInfo& info);
bool NeedsWidening(const BmpInfo& info);

}  // namespace loader
