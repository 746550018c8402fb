#pragma once
// Writes 24-bit pixels (blue, green, red; rows top-down) to a picture file through Qt's image
// writers and io::AtomicFile: the encoded bytes go to a temporary file beside the target, every
// write checked, flushed to the disk and renamed into place only when complete. A failure leaves
// no file behind and an existing target byte for byte as it was. The one road by which the tool,
// the window and the Python module write pictures.
#include <cstdint>
#include <filesystem>

#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "writer/output_format.h"

namespace writer {

// Pixels to write: `stride` bytes a row, 3 bytes a pixel in the order blue, green, red.
struct PixelView {
  const std::uint8_t* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;
};

struct WriteOptions {
  int quality = 95;  // JPEG and WebP quality, 1..100; WebP at 100 is lossless
  // PNG: zlib level 0..9, or -1 for the default chosen for speed (rows filtered "up", deflated by
  // ISA-L at its level 1; several times faster than zlib's level 1; see png_encoder.h).
  int pngCompression = -1;
  // When raised (from any thread) the writing stops with retinex::CancelledError and leaves
  // nothing behind, the target as it was. May be null.
  const retinex::CancellationToken* cancel = nullptr;
};

// Throws std::runtime_error when the format cannot hold a picture of this size (checked before the
// enhancement, so no time is spent on a picture that cannot be written).
void CheckWritable(std::int32_t width, std::int32_t height, OutputFormat format);

// Throws io::FileError (the system's reason, naming the file) when the file cannot be written,
// std::runtime_error when the encoder refuses the picture (or is not installed), and
// retinex::CancelledError when options.cancel was raised.
void WritePicture(const PixelView& pixels, const std::filesystem::path& path, OutputFormat format,
                  const WriteOptions& options = {});
void WritePicture(const retinex::Cimage& image, const std::filesystem::path& path,
                  OutputFormat format, const WriteOptions& options = {});

}  // namespace writer
