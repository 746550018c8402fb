#pragma once
// Loads a picture file (BMP, JPEG, PNG, GIF, PBM/PGM/PPM, XBM, XPM, ICO/CUR, TIFF, WebP, recognised
// by content and decoded by Qt's image readers) into a standard picture object at its own pixel
// size. Uses QtGui only; no widget is needed.
//
// The path is taken as the bytes the system gives (any encoding), always as a file in the file
// system (never a Qt resource). The file is opened once, checked on the open descriptor to be a
// regular file (a FIFO or device is refused without blocking), and only that descriptor is read.
//
// Before any pixel is decoded, the header is checked against the limits: the pixel count
// (LoadOptions::maxPixels), the 24-bit buffer's byte count, the JPEG scan count, and, for formats
// whose data bounds the picture (BMP, JPEG, PNG, GIF, PNM, XBM, XPM), the data the file holds
// against what its header claims: a file whose data cannot hold an eighth of its picture is
// refused (see picture_bounds.h for each format's rule).
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/std_picture.h"

namespace loader {

// A file that could not be loaded as a picture. what() names the file and says why: missing,
// unreadable, empty, not a picture, unsupported, or too large. The kind lets a caller say the
// same in its own words (the window says it in Chinese).
class PictureLoadError : public std::runtime_error {
 public:
  enum class Kind {
    Missing,      // no such file
    Unreadable,   // no permission, or reading failed
    NotAFile,     // a directory or another non-regular file
    Empty,        // 0 bytes
    NotAPicture,  // no known picture format inside
    Unsupported,  // a picture format, or a variant of one, that cannot be decoded here
    Corrupt,      // a known format whose header or data cannot be decoded
    TooLarge,     // more pixels than a picture may have
    OutOfMemory,  // the decoded pixels could not be held
  };
  PictureLoadError(Kind kind, std::string path, const std::string& message)
      : std::runtime_error(message), kind_(kind), path_(std::move(path)) {}
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

 private:
  Kind kind_;
  std::string path_;
};

// The most pixels a picture may have unless the caller allows more: 500 million, e.g. 25,000 x
// 20,000. The largest camera files (100 to 400 megapixels), A3 scans at 1200 dots per inch and
// most stitched panoramas pass; a larger picture takes gigabytes to decode and many more to
// enhance, so a caller who means it raises the limit. The 24-bit buffer's own limit (2^31 - 1
// bytes, about 715 million pixels) holds whatever this limit is.
inline constexpr std::uint64_t kDefaultMaxPixels = 500'000'000;

// The most scans a JPEG may have. Real progressive files have about ten; each scan is a pass over
// the whole picture, so a file of thousands of tiny scans would take minutes to decode.
inline constexpr int kMaxJpegScans = 256;

struct LoadOptions {
  // Pictures whose header claims more pixels (width x height) are refused before decoding.
  std::uint64_t maxPixels = kDefaultMaxPixels;
  // Called with the size the picture will have (after its EXIF orientation), once its header is
  // read and the loader's own limits are passed, before any pixel is decoded. May throw to refuse
  // the picture (a caller checks the limits of its output format here); may be empty.
  std::function<void(std::int32_t width, std::int32_t height)> checkSize;
};

struct LoadResult {
  std::shared_ptr<platform::StdPicture> picture;  // never null
  // Empty, or one line saying that the picture decoded only partly (a file cut short): the
  // picture is still returned, with what decoded, and a caller should tell the user.
  std::string warning;
};

// What the header says, without decoding a pixel.
struct PictureSize {
  std::int32_t width = 0;   // after the EXIF orientation, as LoadPicture would return it
  std::int32_t height = 0;
  std::string format;       // "JPEG", "BMP", "PNG", ... as decided from the content
};

// Never returns null or an empty picture; throws PictureLoadError instead.
std::shared_ptr<platform::StdPicture> LoadPicture(const std::string& path);
LoadResult LoadPicture(const std::string& path, const LoadOptions& options);

// Opens the file and reads its header with every check LoadPicture makes before decoding (the
// limits included); throws PictureLoadError for what LoadPicture would refuse at that point.
PictureSize ReadPictureSize(const std::string& path, const LoadOptions& options = {});

}  // namespace loader
