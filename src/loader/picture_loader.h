#pragma once
// Loads a picture file (BMP, JPEG, or any format Qt's image readers recognise by content) into a
// standard picture object at its own pixel size. Uses QtGui only; no widget is needed.
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/std_picture.h"

namespace loader {

// A file that could not be loaded as a picture. what() names the file and says why: missing,
// unreadable, empty, not a picture, unsupported, or too large.
class PictureLoadError : public std::runtime_error {
 public:
  explicit PictureLoadError(const std::string& message) : std::runtime_error(message) {}
};

// Never returns null or an empty picture; throws PictureLoadError instead.
std::shared_ptr<platform::StdPicture> LoadPicture(const std::string& path);

}  // namespace loader
