/*
 * Copies the sample JPEG from the program's Qt resources into a temporary file and loads that file
 * by its path through the picture loader. The temporary file is deleted when `file` goes out of
 * scope at the return, so the loader has finished reading it by then.
 */
#include "ui/sample_picture.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "loader/picture_loader.h"

namespace ui {

std::shared_ptr<platform::StdPicture> LoadSamplePicture() {
  QFile resource(QStringLiteral(":/sample.jpg"));
  if (!resource.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("the sample picture is missing from the program's resources");
  }
  const QByteArray bytes = resource.readAll();

  // In the system's temporary directory: the current directory may be anywhere, unwritable too.
  QTemporaryFile file(QDir::tempPath() + QStringLiteral("/retinex-sample-XXXXXX.jpg"));
  // A short write or a failed flush is treated like a failed open: each one throws.
  if (!file.open() || file.write(bytes) != bytes.size() || !file.flush()) {
    throw std::runtime_error("the sample picture could not be written to a temporary file: " +
                             file.errorString().toStdString());
  }
  // Closing writes the bytes out before the loader opens the file by name; the temporary file
  // keeps its name until it is destroyed.
  file.close();
  return loader::LoadPicture(file.fileName().toStdString());
}

}  // namespace ui
