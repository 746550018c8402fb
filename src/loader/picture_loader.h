#pragma once
// Loads a picture file (BMP, JPEG, or any format Qt's image readers recognise by content) into a
// standard picture object at its own pixel size. Uses QtGui only; no widget is needed.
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

// Never returns null or an empty picture; throws PictureLoadError instead.
std::shared_ptr<platform::StdPicture> LoadPicture(const std::string& path);

}  // namespace loader
