#pragma once
// Reads the common kind of BMP (uncompressed, 24 bits a pixel, every row in the file) straight
// into the loader's 24-bit layout, which is the file's own row layout: the rows are read in
// large pieces and put in top-down order, without the 32-bit image Qt's reader would make first
// (48 MB for a 12-megapixel picture) and without Qt's image-format plugins. The pixels are the
// ones Qt's reader gives, byte for byte; every other BMP is left to Qt's reader.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/zeroed_block.h"
#include "loader/bmp_info.h"
#include "loader/picture_file.h"

namespace loader {

// Whether the headers (`head`, the file's first bytes) describe such a BMP, held whole by `file`.
bool IsPlainBmp(const BmpInfo& bmp, std::string_view head, const PictureFile& file);

// The picture's rows, top-down, blue-green-red, `stride` bytes each (the row padding zeroed), or
// nothing when the file ends before its last row. Throws std::bad_alloc when the pixels cannot
// be held.
std::optional<retinex::ZeroedBlock> DecodePlainBmp(const PictureFile& file, const BmpInfo& bmp,
                                                   std::int32_t stride);

}  // namespace loader
