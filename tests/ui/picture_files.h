#pragma once
// Picture files for the window's tests, written into a temporary directory.
#include <QColor>
#include <QString>
#include <QTemporaryDir>

namespace testing_ui {

class PictureFiles {
 public:
  PictureFiles();
  // A w x h 24-bit BMP with a pattern that differs from pixel to pixel (every channel above 1, so
  // it can be enhanced), under `name`; returns its full path.
  QString Bmp(const QString& name, int width, int height);
  // A w x h BMP of one colour.
  QString PlainBmp(const QString& name, int width, int height, QColor colour);
  // A file holding `text`.
  QString Text(const QString& name, const QByteArray& text);
  QString Path(const QString& name) const { return dir_.filePath(name); }
  QString Dir() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

}  // namespace testing_ui
