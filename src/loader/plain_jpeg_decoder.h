#pragma once
// Decodes the common kind of JPEG (baseline or progressive, YCbCr colour or greyscale) straight
// into the loader's 24-bit layout with libjpeg, without the 32-bit image Qt's reader would make
// first: for a 12-megapixel photograph that is 48 MB less memory to map and one conversion less.
//
// The pixels are the ones Qt's reader gives, byte for byte (Qt's JPEG reader runs the same library
// with the same settings: the exact integer transform and smooth upsampling). Anything else - a
// CMYK or other colour space, a read error, or any damage libjpeg warns about or stops at - is left
// to Qt's reader, so such files load exactly as they always did.
#include <cstdint>
#include <optional>

#include "base/zeroed_block.h"
#include "loader/picture_file.h"

namespace loader {

// The picture's rows, top-down, blue-green-red, `stride` bytes each, when `file` is a plain JPEG
// of exactly width x height pixels that decodes without a single warning; nothing otherwise.
// Throws std::bad_alloc when the pixels cannot be held.
std::optional<retinex::ZeroedBlock> DecodePlainJpeg(const PictureFile& file, std::int32_t width,
                                                    std::int32_t height, std::int32_t stride);

}  // namespace loader
