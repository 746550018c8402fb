#pragma once
// The sample picture the window starts with, compiled into the program as a Qt resource.
#include <memory>

#include "platform/std_picture.h"

namespace ui {

// A new picture object of the sample, decoded by the same picture loader as an opened file (the
// resource's bytes are handed to it through a temporary file that is removed afterwards). Throws
// std::runtime_error when the resource is missing or cannot be written out, and the loader's
// error when it cannot be decoded.
std::shared_ptr<platform::StdPicture> LoadSamplePicture();

}  // namespace ui
