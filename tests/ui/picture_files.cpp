/*
 * Writes test input files into one temporary directory owned by the object and returns each file's
 * full path: a patterned 24-bit BMP, a one-colour BMP, or raw bytes. Construction throws if the
 * directory cannot be made, and each writer throws on a failed or short write. A test therefore
 * never continues with a missing file.
 */
#include "picture_files.h"

#include <stdexcept>

#include <QFile>
#include <QImage>

namespace testing_ui {

PictureFiles::PictureFiles() {
  if (!dir_.isValid()) throw std::runtime_error("no temporary directory for the test pictures");
}

QString PictureFiles::Bmp(const QString& name, int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The channels stay within 20..219, 30..209 and 40..189. For example, x=3, y=2 gives (43,
      // 43, 46).
      image.setPixel(x, y, qRgb(20 + (x * 7 + y) % 200, 30 + (x + y * 5) % 180, 40 + (x * y) % 150));
    }
  }
  const QString path = Path(name);
  if (!image.save(path, "BMP")) throw std::runtime_error("cannot write " + path.toStdString());
  return path;
}

QString PictureFiles::PlainBmp(const QString& name, int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGB888);
  image.fill(colour);
  const QString path = Path(name);
  if (!image.save(path, "BMP")) throw std::runtime_error("cannot write " + path.toStdString());
  return path;
}

QString PictureFiles::Text(const QString& name, const QByteArray& text) {
  const QString path = Path(name);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
    throw std::runtime_error("cannot write " + path.toStdString());
  }
  return path;
}

}  // namespace testing_ui
