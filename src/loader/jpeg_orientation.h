#pragma once
// Whether a JPEG is known to be shown as stored, with no EXIF orientation to apply, from its
// markers alone: what lets a plain JPEG be read without Qt's reader.
//
// Qt's reader turns a picture by the orientation tag in the EXIF data of its application
// segments 1 (APP1, before the first scan). The answer here is "yes" only where that reading is
// certain: no APP1 segment at all, or a first APP1 segment holding EXIF data whose first
// directory's first orientation entry says "as stored" (1). Anything else (another orientation,
// none in the first directory, EXIF that does not parse, or a first APP1 of other data) answers
// "not known", and the file goes through Qt's reader as before.
#include <string_view>

namespace loader {

class PictureFile;

bool KnownUnturnedJpeg(const PictureFile& file);

// The same for the bytes of an APP1 segment (after its length field).
bool ExifSaysUnturned(std::string_view segment);

}  // namespace loader
