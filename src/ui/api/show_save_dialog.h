#pragma once
// The save dialog (title 保存图像): where to write the picture and in which format. PNG is offered
// first, then BMP and JPEG, and TIFF and WebP when Qt's image-format plugins can write them.
#include <optional>
#include <vector>

#include <QString>

#include "writer/output_format.h"

class QFileDialog;
class QWidget;

namespace ui {

// Where and how the save dialog said to write the picture.
struct SaveTarget {
  QString path;
  writer::OutputFormat format;
};

}  // namespace ui

namespace api {

struct SaveChoice {
  writer::OutputFormat format;
  QString nameFilter;  // "PNG 图像 (*.png)"
};

// The formats offered, PNG first; those Qt cannot write here are left out.
std::vector<SaveChoice> SaveChoices();

// What a name typed in the dialog means: a known picture extension decides the format; otherwise
// the chosen file type's format is used and its extension added.
ui::SaveTarget SaveTargetFor(const QString& path, writer::OutputFormat chosen);

// Sets a dialog up the way ShowSaveDialog shows it: Qt's own save dialog with the title, the
// choices of SaveChoices (PNG selected), the chosen type's extension added to a name typed without
// one, and the session's last folder.
void PrepareSaveDialog(QFileDialog& dialog, const QString& Title);

// Shows the dialog modal to Owner; nothing when the user cancelled.
std::optional<ui::SaveTarget> ShowSaveDialog(QWidget* Owner, const QString& Title);

}  // namespace api
