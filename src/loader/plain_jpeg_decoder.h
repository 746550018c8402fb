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
// of exactly width x height pixels (as stored) that decodes without a single warning; nothing
// otherwise. Throws std::bad_alloc when the pixels cannot be held.
//
// `orientation` (1 to 8, as EXIF gives it: jpeg_orientation.h) turns the rows as they are decoded,
// as Qt's reader turns them: the result is height x width pixels for 5 to 8, and `stride` is the
// length of its rows.
//
// A large sequential file is decoded in two parts at once, on this thread and one more: rows
// [0, split) and [split, height), the second part reading through the coded data before it
// (libjpeg's skipping). The bytes are those of a decoding in one part. `split` -1 chooses the row
// (PlainJpegSplitRow), 0 decodes in one part; any other row splits there (for tests).
std::optional<retinex::ZeroedBlock> DecodePlainJpeg(const PictureFile& file, std::int32_t width,
                                                    std::int32_t height, std::int32_t stride,
                                                    std::int32_t split = -1, int orientation = 1);

// Where DecodePlainJpeg splits the file by itself: 0 (one part) for a picture under a megapixel,
// a progressive or arithmetic-coded file, or a process with one core; otherwise the row that
// makes both parts take about as long.
std::int32_t PlainJpegSplitRow(const PictureFile& file, std::int32_t width, std::int32_t height);

}  // namespace loader
