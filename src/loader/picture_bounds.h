#pragma once
// The data a picture file holds, checked against what its header claims, before decoding.
//
// A header is a few bytes that can claim any size, and decoders make up the pixels the data does
// not hold (grey, black or the background), so a file of a few bytes could cost gigabytes. For
// each format whose data bounds its picture, the least data the whole picture can take is worked
// out from the header, and a file that holds less than an eighth of that is refused as corrupt or
// truncated. A file that holds at least an eighth but not all is decoded as far as it goes, and
// for BMP and JPEG, where the decoder then fills the rest, the loader says so in a warning.
//
// The least data, per format:
// - BMP without compression: its rows exactly (padded to 4 bytes). With RLE compression: the
//   pixels its codes cover, counted by walking them (runs and literal pixels; jumps and ends of
//   lines or of the picture cover nothing).
// - JPEG, Huffman-coded: a bit for every 8x8 block of entropy-coded data (the scans' bytes only);
//   arithmetic-coded: a byte for every 1024 blocks (see jpeg_frame.h). These floors are already far
//   below any real picture, so a JPEG is held to all of its floor, not an eighth.
// - PNG: its filtered rows deflated at deflate's best ratio, 1032 to 1.
// - GIF: the pixels of its first frame, at most 4096 for every 3 bits of LZW data.
// - PBM, PGM, PPM: binary samples exactly; plain (text) samples at least one character each for
//   bitmaps and two (a digit and a space) for grey and colour.
// - XBM: four characters ("0x" and two digits) for every 8 pixels; XPM: its characters per pixel.
// - ICO, CUR: the directory's sides are at most 256, but a PNG inside may claim any size: its
//   header's size is the one checked against the pixel limit.
// - Any other format Qt reads (TIFF, WebP, ...): a byte of file for every 65,536 pixels,
//   far beyond what any of their codings reaches on a real picture.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "loader/bmp_info.h"
#include "loader/picture_file.h"

namespace loader {

// How much of the least data a file must hold.
inline constexpr int kLeastDataFraction = 8;

struct DataCheck {
  std::string warning;       // "" or why the picture will decode only partly
  std::int64_t width = 0;    // the size the header claims, as parsed here (0 when not parsed)
  std::int64_t height = 0;
};

// Checks the file's data against its header (`format` as Qt names it, upper case). Throws
// PictureLoadError (corrupt, unsupported) for a file to refuse.
DataCheck CheckPictureData(const PictureFile& file, const std::string& format, std::string_view head,
                             int jpegScanLimit);

// The sides an XBM header claims ("#define NAME_width W", "#define NAME_height H"), or nullopt.
std::optional<std::pair<std::int64_t, std::int64_t>> ReadXbmSize(std::string_view head);

// The floor for formats without a rule of their own: a file of N bytes may claim at most
// N * kPixelsPerByteAtMost pixels.
inline constexpr double kPixelsPerByteAtMost = 65536.0;
void CheckAnyPictureData(const PictureFile& file, const std::string& format, std::int64_t width, std::int64_t height);

}  // namespace loader
