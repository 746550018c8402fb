#include "ui/api/show_open_dialog.h"

#include <QFileDialog>

#include "ui/api/dialog_session.h"

namespace api {

QStringList NameFiltersFromFilter(const QString& Filter) {
  const QStringList items = Filter.split(QLatin1Char('|'));
  QStringList nameFilters;
  for (qsizetype i = 0; i + 1 < items.size(); i += 2) {
    const QStringList patterns = items[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // The dialog keeps its filters with runs of blanks simplified, so they are made that way.
    nameFilters << (items[i] + QLatin1String(" (") + patterns.join(QLatin1Char(' ')) +
                    QLatin1Char(')'))
                       .simplified();
  }
  return nameFilters;
}

void PrepareOpenDialog(QFileDialog& dialog, const QString& Filter, const QString& Title,
                       const QString& InitDir) {
  KeepNoSettings();
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Any name may be typed, an existing file's or not; the caller's loader says what is wrong.
  dialog.setFileMode(QFileDialog::AnyFile);
  // Patterns match without regard to letter case: PHOTO.JPG is listed under *.jpg.
  dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
  dialog.setWindowTitle(Title);
  // With no folder asked for, the dialog starts where the last one of this session ended.
  if (!InitDir.isEmpty()) {
    dialog.setDirectory(InitDir);
  } else if (!SessionFolder().isEmpty()) {
    dialog.setDirectory(SessionFolder());
  }
  const QStringList nameFilters = NameFiltersFromFilter(Filter);
  dialog.setNameFilters(nameFilters);
  if (!nameFilters.isEmpty()) dialog.selectNameFilter(nameFilters.first());
}

QString ShowOpenDialog(QWidget* Owner, const QString& Filter, const QString& Title,
                       const QString& InitDir) {
  QFileDialog dialog(Owner);
  PrepareOpenDialog(dialog, Filter, Title, InitDir);
  dialog.setWindowModality(Owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  if (dialog.exec() != QDialog::Accepted) return {};
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return {};
  RememberSessionFolder(chosen.first());
  return chosen.first();
}

}  // namespace api
