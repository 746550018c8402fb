// Saving the result: what is written, the formats offered, the dialog, and failed saves.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QImageWriter>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "cli/tool_runner.h"
#include "image/cimage.h"
#include "ui/api/dialog_session.h"
#include "ui/api/show_open_dialog.h"
#include "ui/api/show_save_dialog.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

using writer::OutputFormat;

// The window's buffer as rows of red, green, blue, the way fixtures::DecodedRgb gives a file.
std::vector<std::uint8_t> BufferRgb(const retinex::Cimage& image) {
  // The buffer keeps each pixel as blue, green, red, with rows Stride bytes apart. The loop steps
  // over any padding at the end of a row and pushes the three bytes in reverse, so the result has
  // no padding and is in red, green, blue order.
  std::vector<std::uint8_t> rgb;
  const auto bytes = image.PixelBytes();
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) {
      // Example: with a stride of 112, pixel x = 2 of row 1 starts at 1 * 112 + 6 = 118, so bytes
      // 120, 119 and 118 are pushed in that order.
      const std::size_t at = static_cast<std::size_t>(y) * image.Stride() + 3 * x;
      rgb.insert(rgb.end(), {bytes[at + 2], bytes[at + 1], bytes[at]});
    }
  }
  return rgb;
}

// encodeName turns the path into the file system's 8-bit encoding, so non-Latin names reach
// fixtures::ReadFile intact.
std::vector<std::uint8_t> FileBytes(const QString& path) {
  return fixtures::ReadFile(QFile::encodeName(path).toStdString());
}

class WindowSave : public WindowTest {
 protected:
  // Queues the target that the next save dialog returns, then clicks the save command. If nothing
  // is queued, the dialog answers as if cancelled.
  void Save(const QString& path, OutputFormat format) {
    saveAnswers.push_back(ui::SaveTarget{path, format});
    form->CmdSave->click();
  }
};

TEST_F(WindowSave, SavedPngHasThePixelsOfTheToolsOutput) {
  // The sample, as the window shows it at start, and as a file for the tool.
  QFile sample(QStringLiteral(":/sample.jpg"));
  // The command-line tool reads this copy, so both sides enhance the same input.
  ASSERT_TRUE(sample.copy(files.Path(QStringLiteral("sample.jpg"))));
  Enhance(8);
  ASSERT_TRUE(form->HasUnsavedResult());

  const QString saved = files.Path(QStringLiteral("window.png"));
  Save(saved, OutputFormat::Png);
  // The streamed message is built only when the assertion fails, so errors.front() is never
  // reached on an empty list.
  ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
  EXPECT_EQ(saveDialogs, 1);
  EXPECT_FALSE(form->HasUnsavedResult());

  fixtures::TempDir toolDir;
  const std::string toolOutput = toolDir.File("tool.png");
  // The tool's output goes to its own temporary folder, and the tool runs with -n 8 to match
  // Enhance(8).
  const fixtures::ToolRun run = fixtures::Retinex(
      toolDir, {"-n", "8", files.Path(QStringLiteral("sample.jpg")).toStdString(), toolOutput});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto windowPixels = fixtures::DecodedRgb(saved.toStdString());
  // 597 × 388 pixels at 3 bytes each is 694,908 bytes.
  EXPECT_EQ(windowPixels.size(), 597u * 388u * 3u);
  EXPECT_EQ(windowPixels, fixtures::DecodedRgb(toolOutput));
  EXPECT_EQ(windowPixels, BufferRgb(*form->Image()));
}

TEST_F(WindowSave, LosslessFormatsKeepTheBufferAndJpegKeepsTheSize) {
  Open(files.Bmp(QStringLiteral("odd.bmp"), 37, 23));  // rows with padding
  Enhance(4);
  // Taken once before any save. Every lossless format must decode to these bytes, and the buffer
  // must still equal them afterwards.
  const auto expected = BufferRgb(*form->Image());
  struct Case {
    OutputFormat format;
    const char* name;
    bool lossless;
  };
  const Case cases[] = {{OutputFormat::Png, "a.png", true},   {OutputFormat::Bmp, "a.bmp", true},
                        {OutputFormat::Tiff, "a.tif", true},  {OutputFormat::Webp, "a.webp", true},
                        {OutputFormat::Jpeg, "a.jpg", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // QtFormatName gives the name Qt's writer knows the format by. A format with no writer is
    // passed over without failing.
    if (!QImageWriter::supportedImageFormats().contains(writer::QtFormatName(c.format))) {
      continue;  // TIFF and WebP need Qt's image-format plugins
    }
    const QString path = files.Path(QString::fromLatin1(c.name));
    Save(path, c.format);
    ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    // JPEG is checked only for its size, because lossy compression changes pixel values.
    EXPECT_EQ(image.size(), QSize(37, 23));
    if (c.lossless) {
      EXPECT_EQ(fixtures::DecodedRgb(path.toStdString()), expected);
    }
  }
  EXPECT_EQ(BufferRgb(*form->Image()), expected);  // saving leaves the buffer alone
}

TEST_F(WindowSave, CancelledDialogWritesNothingAndKeepsTheResultUnsaved) {
  Enhance(8);
  // Nothing was queued in saveAnswers, so the dialog returns no target.
  form->CmdSave->click();  // no answer: cancelled
  EXPECT_EQ(saveDialogs, 1);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(form->HasUnsavedResult());
  // This test copies nothing into files.Dir, so any entry there could only come from a save.
  EXPECT_TRUE(QDir(files.Dir()).entryList(QDir::Files).isEmpty());
}

TEST_F(WindowSave, FailedSaveSaysWhyAndLeavesAnExistingFileAlone) {
  // No such folder: the system's reason.
  Enhance(8);
  // The folder is never created, so opening the file for writing fails.
  const QString missingFolder = files.Path(QStringLiteral("no-folder/out.png"));
  Save(missingFolder, OutputFormat::Png);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, QStringLiteral("保存图像"));
  EXPECT_TRUE(errors[0].text.startsWith(QStringLiteral("把图像写入文件“") + missingFolder +
                                        QStringLiteral("”失败")))
      << errors[0].text.toStdString();
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("原因：无法写入文件")))
      << errors[0].text.toStdString();
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("No such file or directory")))
      << errors[0].text.toStdString();
  // After a failed write the result still counts as unsaved, so closing later would still ask
  // about it.
  EXPECT_TRUE(form->HasUnsavedResult());

  // A picture wider than JPEG can hold, saved over an existing JPEG: refused before anything is
  // written, the old file byte for byte as it was.
  errors.clear();
  QImage wide(65501, 1, QImage::Format_RGB888);
  wide.fill(QColor(120, 90, 60));
  const QString widePath = files.Path(QStringLiteral("wide.png"));
  // The picture is written as PNG so that the window can open it through its ordinary open path.
  ASSERT_TRUE(wide.save(widePath, "PNG"));
  form->OpenFile(widePath);
  ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
  ASSERT_EQ(form->Image()->Width(), 65501);
  // files.Bmp writes BMP bytes under a .jpg name. Only those bytes matter here, as the reference
  // for the comparison below.
  const QString existing = files.Bmp(QStringLiteral("existing.jpg"), 8, 8);  // any old bytes
  const auto old = FileBytes(existing);
  Save(existing, OutputFormat::Jpeg);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.startsWith(QStringLiteral("把图像写入文件“") + existing))
      << errors[0].text.toStdString();
  EXPECT_EQ(FileBytes(existing), old);
  // The folder holds wide.png and existing.jpg. A temporary file left over from the refused write
  // would make the count three.
  EXPECT_EQ(QDir(files.Dir()).entryList(QDir::Files).size(), 2);  // no temporary file left
}

TEST(SaveDialog, OffersPngFirstThenTheOtherFormatsQtCanWrite) {
  // The choices come back in the order the dialog lists its types.
  const auto choices = api::SaveChoices();
  ASSERT_GE(choices.size(), 3u);
  EXPECT_EQ(choices[0].format, OutputFormat::Png);
  EXPECT_EQ(choices[0].nameFilter, QStringLiteral("PNG 图像 (*.png)"));
  EXPECT_EQ(choices[1].format, OutputFormat::Bmp);
  EXPECT_EQ(choices[2].format, OutputFormat::Jpeg);
  // Each offered type must have a Qt writer here, so a format whose plugin is absent is not
  // offered.
  for (const auto& choice : choices) {
    EXPECT_TRUE(QImageWriter::supportedImageFormats().contains(writer::QtFormatName(choice.format)))
        << choice.nameFilter.toStdString();
  }
}

TEST(SaveDialog, TypedExtensionDecidesElseTheChosenTypesIsAdded) {
  // A typed extension the writer knows decides the format, in any letter case. Otherwise the
  // chosen type's extension is added, even after an unknown one: "/d/x.txt" with PNG chosen
  // becomes "/d/x.txt.png".
  struct Case {
    const char* typed;
    OutputFormat chosen;
    const char* path;
    OutputFormat format;
  } const cases[] = {
      {"/d/x.png", OutputFormat::Bmp, "/d/x.png", OutputFormat::Png},
      {"/d/X.JPEG", OutputFormat::Png, "/d/X.JPEG", OutputFormat::Jpeg},
      {"/d/x", OutputFormat::Bmp, "/d/x.bmp", OutputFormat::Bmp},
      {"/d/x.txt", OutputFormat::Png, "/d/x.txt.png", OutputFormat::Png},
      {"/d/照片.tiff", OutputFormat::Png, "/d/照片.tiff", OutputFormat::Tiff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const ui::SaveTarget target = api::SaveTargetFor(QString::fromUtf8(c.typed), c.chosen);
    EXPECT_EQ(target.path, QString::fromUtf8(c.path));
    EXPECT_EQ(target.format, c.format);
  }
}

TEST(SaveDialog, DialogIsSetUpWithTitleTypesAndTheChosenTypesExtension) {
  QFileDialog dialog;
  api::PrepareSaveDialog(dialog, QStringLiteral("保存图像"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("保存图像"));
  EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptSave);
  // Only Qt's own dialog has child widgets that findChild can reach, such as the type combo box
  // and the name field.
  EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_EQ(dialog.selectedNameFilter(), QStringLiteral("PNG 图像 (*.png)"));
  EXPECT_EQ(dialog.defaultSuffix(), QStringLiteral("png"));
  auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
  ASSERT_NE(types, nullptr);
  // setCurrentIndex alone does not emit activated or textActivated, because those signals belong
  // to user input. That is why the test emits both by hand.
  types->setCurrentIndex(1);
  // As a user's choice of BMP, which the combo box announces both ways.
  emit types->activated(1);
  emit types->textActivated(types->itemText(1));
  EXPECT_EQ(dialog.defaultSuffix(), QStringLiteral("bmp"));
}

// The real dialog, driven as a user would: a name typed without an extension and Enter. The
// folder is remembered for the session's next dialogs, open and save alike, and nothing is kept
// in the configuration (checked for the whole run by the test program's main).
TEST(SaveDialog, TypedNameIsSavedAsPngAndTheFolderIsRememberedForTheSession) {
  QTemporaryDir dir;
  QWidget owner;
  bool sawDialog = false;
  QTimer poll;
  // ShowSaveDialog blocks in the dialog's own event loop. This timer, firing every 10 ms, is what
  // finds the dialog once it becomes the active modal widget and fills it in.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    // Stopping first keeps the lambda from acting a second time while the dialog is still open.
    poll.stop();
    sawDialog = true;
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("保存图像"));
    dialog->setDirectory(dir.path());
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("结果"));
    // Return accepts the dialog, which lets ShowSaveDialog return the target.
    QTest::keyClick(name, Qt::Key_Return);
  });
  poll.start(10);
  const auto target = api::ShowSaveDialog(&owner, QStringLiteral("保存图像"));
  ASSERT_TRUE(sawDialog);
  ASSERT_TRUE(target.has_value());
  // The name was typed without an extension, so the dialog's default suffix png was added.
  EXPECT_EQ(QFileInfo(target->path).fileName(), QStringLiteral("结果.png"));
  EXPECT_EQ(target->format, OutputFormat::Png);
  // canonicalPath resolves symbolic links, so the same folder reached by two paths compares equal.
  const QString folder = QDir(dir.path()).canonicalPath();
  EXPECT_EQ(QDir(api::SessionFolder()).canonicalPath(), folder);

  QFileDialog open;
  // The last argument is empty, yet the open dialog is still expected to start in the folder
  // remembered from the save.
  api::PrepareOpenDialog(open, ui::FrmTest::kOpenFilter, QStringLiteral("选择图像"), QString());
  EXPECT_EQ(QDir(open.directory()).canonicalPath(), folder);
  QFileDialog save;
  api::PrepareSaveDialog(save, QStringLiteral("保存图像"));
  EXPECT_EQ(QDir(save.directory()).canonicalPath(), folder);
}

}  // namespace
}  // namespace testing_ui
