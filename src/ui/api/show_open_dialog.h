#pragma once
// The open-file dialog: a modal dialog that returns the path of the file the user chose, or an
// empty text when the user cancelled.
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

namespace api {

// The file-type choices of a "description|pattern|description|pattern..." text, each pair as one
// name filter in the dialog's "description (pattern pattern)" form, blanks simplified as the dialog
// keeps them. A pattern item may list several wildcard patterns separated by ";" (empty ones are
// dropped). A description without a pattern after it ends the list. The dialog lists each choice
// by its description alone.
QStringList NameFiltersFromFilter(const QString& Filter);

// Sets a dialog up the way ShowOpenDialog shows it: the title, the initial directory, the
// file-type choices of Filter with the first one selected and their patterns matched regardless of
// letter case, no check that a typed name exists, and Qt's own dialog rather than the desktop's
// (whose pattern matching is case-sensitive).
void PrepareOpenDialog(QFileDialog& dialog, const QString& Filter, const QString& Title,
                       const QString& InitDir);

// Shows the dialog modal to Owner and returns the full path of the chosen file, or an empty text
// when the user cancelled. Paths of any length and in any script come back whole. Never throws
// for a cancel; an empty InitDir lets the dialog start where it likes.
QString ShowOpenDialog(QWidget* Owner, const QString& Filter, const QString& Title,
                       const QString& InitDir);

}  // namespace api
