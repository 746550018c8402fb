#pragma once
// How a JPEG is to be turned for showing, by its EXIF orientation, from its markers alone: what
// lets a plain JPEG be read without Qt's reader.
//
// Qt's reader turns a picture by the orientation tag in the EXIF data of its application
// segments 1 (APP1, before the first scan). The orientation is known here only where that reading
// is certain: no APP1 segment at all (1, as stored), or a first APP1 segment holding EXIF data
// whose first directory's first orientation entry is a single SHORT of 1 to 8. Anything else (an
// orientation out of that range, none in the first directory, EXIF that does not parse, or a
// first APP1 of other data) answers "not known" (0), and the file goes through Qt's reader.
//
// The values are EXIF's: 1 as stored, 2 mirrored left to right, 3 turned half round, 4 mirrored
// top to bottom, 5 mirrored along the main diagonal (transposed), 6 turned a quarter clockwise,
// 7 mirrored along the other diagonal, 8 turned a quarter anticlockwise.
#include <string_view>

namespace loader {

class PictureFile;

int KnownJpegOrientation(const PictureFile& file);

// The same for the bytes of an APP1 segment (after its length field).
int ExifOrientation(std::string_view segment);

// Whether the orientation swaps the picture's width and height (5 to 8).
constexpr bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

}  // namespace loader
