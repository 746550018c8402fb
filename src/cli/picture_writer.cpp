#include "cli/picture_writer.h"

#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

#include <stdexcept>

namespace cli {
namespace {

// The largest side each output format's writer takes: libpng refuses more than a million pixels
// a side by default, and a JPEG frame header holds at most 65535 (libjpeg takes 65500).
std::int32_t LargestSide(OutputFormat format) {
  switch (format) {
    case OutputFormat::Png: return 1000000;
    case OutputFormat::Jpeg: return 65500;
    default: return INT32_MAX;
  }
}

}  // namespace

void CheckWritable(std::int32_t width, std::int32_t height, OutputFormat format) {
  const std::int32_t largest = LargestSide(format);
  if (width > largest || height > largest) {
    throw std::runtime_error(std::string(QtFormatName(format)) + " pictures can be at most " +
                             std::to_string(largest) + " pixels a side, this one is " +
                             std::to_string(width) + "x" + std::to_string(height) +
                             " (write it as BMP)");
  }
}

void WritePicture(const retinex::Cimage& image, const std::string& path, OutputFormat format,
                  int quality) {
  if (image.Pointer() == nullptr || image.Width() < 1 || image.Height() < 1) {
    throw std::runtime_error("there is no picture to write");
  }
  CheckWritable(image.Width(), image.Height(), format);
  // The buffer's bytes as they are: blue, green, red, rows top-down, Stride bytes a row.
  const QImage pixels(image.Pointer(), image.Width(), image.Height(), image.Stride(),
                      QImage::Format_BGR888);

  QSaveFile file(QFile::decodeName(QByteArray::fromStdString(path)));
  file.setDirectWriteFallback(false);  // always through a temporary file
  if (!file.open(QIODevice::WriteOnly)) {
    throw std::runtime_error(file.errorString().toStdString());
  }
  QImageWriter writer(&file, QtFormatName(format));
  if (format == OutputFormat::Jpeg) writer.setQuality(quality);
  if (!writer.write(pixels)) {
    file.cancelWriting();
    throw std::runtime_error(writer.errorString().toStdString());
  }
  if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
}

}  // namespace cli
