#pragma once
// Writes the pixels of a Cimage buffer to a picture file through Qt's image writers. The file is
// written under a temporary name beside the target and renamed into place only when complete, so
// a failure never leaves a half-written or empty file, and an existing file is replaced whole.
#include <cstdint>
#include <string>

#include "cli/output_format.h"
#include "image/cimage.h"

namespace cli {

// Throws std::runtime_error when the format cannot hold a picture of this size (checked before the
// enhancement, so no time is spent on a picture that cannot be written).
void CheckWritable(std::int32_t width, std::int32_t height, OutputFormat format);

// Throws std::runtime_error saying why the file could not be written.
void WritePicture(const retinex::Cimage& image, const std::string& path, OutputFormat format,
                  int quality);

}  // namespace cli
