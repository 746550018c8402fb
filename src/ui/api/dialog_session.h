#pragma once
// What the file dialogs remember: the last folder, for the running session only. The program keeps
// no settings, and Qt's own file dialog would otherwise keep its history and last folder in the
// user's configuration (QtProject.conf).
#include <QString>

namespace api {

// The folder of the last file chosen in an open or save dialog during this session; empty before.
QString SessionFolder();
// Remembers the folder of `chosenPath` for the next dialog of this session.
void RememberSessionFolder(const QString& chosenPath);

// Makes the settings Qt keeps on the program's behalf (the file dialog's state) go nowhere: the
// user-scope settings path is pointed at a location that cannot be created, so nothing is read
// from or written to the user's configuration. Idempotent; call before the first dialog.
void KeepNoSettings();

}  // namespace api
