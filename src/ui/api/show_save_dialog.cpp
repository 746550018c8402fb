/*
 * Builds the save dialog's file-type choices from a fixed table, keeping only formats Qt's image
 * writer reports. It sets up Qt's own save dialog with those choices and turns the accepted name
 * and the selected filter into a path and a format. The filter text doubles as the key:
 * FormatOfFilter finds a format by comparing the selected filter against SaveChoices again, so
 * both must build that text the same way. PrepareSaveDialog keeps the default suffix in step with
 * the selected filter through a connection that lasts as long as the dialog.
 */
#include "ui/api/show_save_dialog.h"

#include <QFile>
#include <QFileDialog>
#include <QImageWriter>

#include "ui/api/dialog_session.h"

namespace api {

namespace {

// One offered type: its description and its space-separated wildcard patterns, which SaveChoices
// joins into a name filter.
struct FormatEntry {
  writer::OutputFormat format;
  const char* description;
  const char* patterns;
};

// In the order offered.
constexpr FormatEntry kFormats[] = {
    {writer::OutputFormat::Png, "PNG 图像", "*.png"},
    {writer::OutputFormat::Bmp, "BMP 图像", "*.bmp"},
    {writer::OutputFormat::Jpeg, "JPEG 图像", "*.jpg *.jpeg"},
    {writer::OutputFormat::Tiff, "TIFF 图像", "*.tif *.tiff"},
    {writer::OutputFormat::Webp, "WebP 图像", "*.webp"},
};

// Drops the first character of ExtensionOf's text, the leading dot, giving the bare form that
// setDefaultSuffix takes and that SaveTargetFor appends after its own '.'.
QString Suffix(writer::OutputFormat format) {
  return QString::fromLatin1(writer::ExtensionOf(format)).mid(1);
}

// A linear search by exact text. A filter SaveChoices does not build, such as one for a format Qt
// cannot write here, gives nothing.
std::optional<writer::OutputFormat> FormatOfFilter(const QString& nameFilter) {
  for (const SaveChoice& choice : SaveChoices()) {
    if (choice.nameFilter == nameFilter) return choice.format;
  }
  return std::nullopt;
}

}  // namespace

std::vector<SaveChoice> SaveChoices() {
  const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
  std::vector<SaveChoice> choices;
  for (const FormatEntry& entry : kFormats) {
    // An entry whose QtFormatName is not among the writable formats is skipped, so the list may
    // lack TIFF or WebP, or even be empty.
    if (!writable.contains(QByteArray(writer::QtFormatName(entry.format)))) continue;
    choices.push_back({entry.format, QString::fromUtf8(entry.description) + QStringLiteral(" (") +
                                         QString::fromLatin1(entry.patterns) + QLatin1Char(')')});
  }
  return choices;
}

ui::SaveTarget SaveTargetFor(const QString& path, writer::OutputFormat chosen) {
  // A name whose extension FormatFromPath recognises keeps that name and format whatever type is
  // selected. Otherwise "." plus the chosen type's suffix is appended.
  if (const auto named = writer::FormatFromPath(QFile::encodeName(path).toStdString())) {
    return {path, *named};
  }
  return {path + QLatin1Char('.') + Suffix(chosen), chosen};
}

void PrepareSaveDialog(QFileDialog& dialog, const QString& Title) {
  KeepNoSettings();
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setWindowTitle(Title);
  const QString folder = SessionFolder();
  if (!folder.isEmpty()) dialog.setDirectory(folder);

  QStringList filters;
  for (const SaveChoice& choice : SaveChoices()) filters << choice.nameFilter;
  dialog.setNameFilters(filters);
  if (!filters.isEmpty()) {
    dialog.selectNameFilter(filters.first());
    // SaveChoices is called again here, so the selected filter and the default suffix both come
    // from the first writable entry.
    dialog.setDefaultSuffix(Suffix(SaveChoices().front().format));
  }
  // A name typed without an extension gets the chosen type's.
  QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                   [&dialog](const QString& filter) {
                     // A filter text that is not found leaves the previous default suffix in
                     // place.
                     if (const auto format = FormatOfFilter(filter)) {
                       dialog.setDefaultSuffix(Suffix(*format));
                     }
                   });
}

std::optional<ui::SaveTarget> ShowSaveDialog(QWidget* Owner, const QString& Title) {
  QFileDialog dialog(Owner);
  PrepareSaveDialog(dialog, Title);
  dialog.setWindowModality(Owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  // An accepted dialog that returns no name, or an empty one, is treated like a cancel.
  if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
  const auto format = FormatOfFilter(dialog.selectedNameFilter());
  RememberSessionFolder(chosen.first());
  // An unrecognised selected filter falls back to PNG; the folder is remembered before the target
  // is built.
  return SaveTargetFor(chosen.first(), format.value_or(writer::OutputFormat::Png));
}

}  // namespace api
