#include "cli/picture_writer.h"

#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

#include <stdexcept>

namespace cli {

void WritePicture(const retinex::Cimage& image, const std::string& path, OutputFormat format,
                  int quality) {
  if (image.Pointer() == nullptr || image.Width() < 1 || image.Height() < 1) {
    throw std::runtime_error("there is no picture to write");
  }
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
