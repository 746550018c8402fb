#include "ui/api/dialog_session.h"

#include <QFileInfo>
#include <QSettings>

namespace api {

namespace {

QString& Folder() {
  static QString folder;
  return folder;
}

}  // namespace

QString SessionFolder() { return Folder(); }

void RememberSessionFolder(const QString& chosenPath) {
  if (chosenPath.isEmpty()) return;
  const QString folder = QFileInfo(chosenPath).absolutePath();
  if (QFileInfo(folder).isDir()) Folder() = folder;
}

void KeepNoSettings() {
  // A path below /dev/null: no directory can be made there, whoever runs the program, so
  // QSettings finds nothing to read and its writes fail quietly.
  const QString nowhere = QStringLiteral("/dev/null/retinex-workbench-keeps-no-settings");
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
}

}  // namespace api
