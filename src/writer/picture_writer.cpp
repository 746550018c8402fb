#include "writer/picture_writer.h"

#include <stdexcept>
#include <string>

#include "base/image_plugins.h"
#include "codecs/qt_codecs.h"
#include "io/atomic_file.h"
#include "writer/bmp_encoder.h"
#include "writer/png_encoder.h"

namespace writer {
namespace {

// The largest side each output format's writer takes: libpng refuses more than a million pixels
// a side by default, a JPEG frame header holds at most 65535 (libjpeg takes 65500), and WebP
// stores 14-bit sides.
std::int32_t LargestSide(OutputFormat format) {
  switch (format) {
    case OutputFormat::Png: return 1000000;
    case OutputFormat::Jpeg: return 65500;
    case OutputFormat::Webp: return 16383;
    default: return INT32_MAX;
  }
}

// The formats Qt writes itself (BMP, PNG, JPEG) are always there; TIFF and WebP come from the
// image format plugins, which may not be installed.
void CheckEncoderPresent(OutputFormat format) {
  if (format != OutputFormat::Tiff && format != OutputFormat::Webp) return;
  retinex::NeedImagePlugins();
  if (!codecs::Qt().HasWriter(QtFormatName(format))) {
    throw std::runtime_error(std::string("no ") + QtFormatName(format) +
                             " writer is installed (Qt's image format plugins, Debian package "
                             "qt6-image-formats-plugins)");
  }
}

void ThrowIfCancelled(const retinex::CancellationToken* cancel) {
  if (cancel != nullptr && cancel->IsCancelled()) {
    throw retinex::CancelledError("the writing was cancelled");
  }
}

// Passes the encoder's bytes to the atomic file, stopping at a cancellation.
class AtomicFileSink final : public codecs::QtByteSink {
 public:
  AtomicFileSink(io::AtomicFile& file, const retinex::CancellationToken* cancel)
      : file_(file), cancel_(cancel) {}

  void Write(const char* data, std::size_t size) override {
    ThrowIfCancelled(cancel_);
    file_.Write(data, size);
  }

 private:
  io::AtomicFile& file_;
  const retinex::CancellationToken* cancel_;
};

}  // namespace

void CheckWritable(std::int32_t width, std::int32_t height, OutputFormat format) {
  CheckEncoderPresent(format);
  const std::int32_t largest = LargestSide(format);
  if (width > largest || height > largest) {
    throw std::runtime_error(std::string(QtFormatName(format)) + " pictures can be at most " +
                             std::to_string(largest) + " pixels a side, this one is " +
                             std::to_string(width) + "x" + std::to_string(height) +
                             " (write it as BMP)");
  }
}

void WritePicture(const PixelView& pixels, const std::filesystem::path& path, OutputFormat format,
                  const WriteOptions& options) {
  if (pixels.data == nullptr || pixels.width < 1 || pixels.height < 1) {
    throw std::runtime_error("there is no picture to write");
  }
  CheckWritable(pixels.width, pixels.height, format);

  ThrowIfCancelled(options.cancel);
  io::AtomicFile file(path);
  if (format == OutputFormat::Png) {
    EncodePng(pixels.data, pixels.width, pixels.height, pixels.stride,
              PngSettingsForLevel(options.pngCompression),
              [&](std::span<const std::byte> bytes) { file.Write(bytes); },
              [&] { ThrowIfCancelled(options.cancel); });
    ThrowIfCancelled(options.cancel);
    file.Commit();
    return;
  }
  if (format == OutputFormat::Bmp) {
    // The resolution Qt would record for the picture (its default screen's).
    const std::int32_t dotsPerMeter = codecs::DefaultDotsPerMeter();
    EncodeBmp(pixels.data, pixels.width, pixels.height, pixels.stride, dotsPerMeter, dotsPerMeter,
              [&](std::span<const std::byte> bytes) {
                ThrowIfCancelled(options.cancel);
                file.Write(bytes);
              });
    ThrowIfCancelled(options.cancel);
    file.Commit();
    return;
  }
  // Qt's JPEG, TIFF and WebP writers are plugins, made on the main thread.
  retinex::NeedImagePlugins();
  AtomicFileSink sink(file, options.cancel);
  // The TIFF writer goes back to fill in offsets, so it writes into memory first; the others
  // write in one pass straight to the file.
  const bool seeks = format == OutputFormat::Tiff;
  const bool qualityApplies = format == OutputFormat::Jpeg || format == OutputFormat::Webp;
  std::string why;
  if (!codecs::Qt().Encode(pixels.data, pixels.width, pixels.height, pixels.stride,
                           QtFormatName(format), qualityApplies ? options.quality : -1, seeks, sink,
                           why)) {
    throw std::runtime_error(path.string() + ": the " + QtFormatName(format) +
                             " encoder failed: " + why);
  }
  ThrowIfCancelled(options.cancel);
  file.Commit();
}

void WritePicture(const retinex::Cimage& image, const std::filesystem::path& path,
                  OutputFormat format, const WriteOptions& options) {
  WritePicture(PixelView{image.Pointer(), image.Width(), image.Height(), image.Stride()}, path,
               format, options);
}

}  // namespace writer
