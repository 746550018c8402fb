// The open-file dialog: its file-type choices, case-insensitive patterns, and what it returns.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>

#include "qt_printers.h"
#include "ui/api/show_open_dialog.h"

namespace {

// The filter alternates a description and a pattern list, split by bars. The first pattern list
// ends with a semicolon, which leaves an empty last pattern, and the first description ends with a
// blank.
const QString kFilter =
    QStringLiteral("All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|JPG Images|*.jpg");

TEST(OpenDialogFilter, EachDescriptionAndPatternPairIsOneChoice) {
  // Each pair becomes "description (patterns)", with semicolons read as separators. So
  // "*.bmp;*.jpg;" gives "*.bmp *.jpg" with the empty entry dropped, and the trailing blank of the
  // description is not doubled before the bracket.
  EXPECT_EQ(api::NameFiltersFromFilter(kFilter),
            (QStringList{QStringLiteral("All Suppported Images (*.bmp *.jpg)"),
                         QStringLiteral("BMP Images (*.bmp)"), QStringLiteral("JPG Images (*.jpg)")}));
  // A description left without a pattern list after it produces no choice, rather than an empty
  // one.
  EXPECT_EQ(api::NameFiltersFromFilter(QStringLiteral("Text|*.txt|Dangling")),
            QStringList{QStringLiteral("Text (*.txt)")});
  // An empty filter produces no choices at all.
  EXPECT_TRUE(api::NameFiltersFromFilter(QString()).isEmpty());
}

TEST(OpenDialogFilter, DialogStartsOnTheFirstChoiceWithTheTitleAndDirectory) {
  QTemporaryDir dir;
  QFileDialog dialog;
  // PrepareOpenDialog only configures the dialog, without running it, so its settings can be read
  // here with no modal loop in the way.
  api::PrepareOpenDialog(dialog, kFilter, QStringLiteral("选择图像"), dir.path());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("选择图像"));
  EXPECT_EQ(dialog.nameFilters(), api::NameFiltersFromFilter(kFilter));
  // The list of file types shows the descriptions, the first one selected.
  auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
  ASSERT_NE(types, nullptr);
  ASSERT_EQ(types->count(), 3);
  // The combo shows each description alone, without its bracketed pattern list.
  EXPECT_EQ(types->itemText(0), QStringLiteral("All Suppported Images"));
  EXPECT_EQ(types->itemText(1), QStringLiteral("BMP Images"));
  EXPECT_EQ(types->itemText(2), QStringLiteral("JPG Images"));
  EXPECT_EQ(types->currentIndex(), 0);
  // Both sides go through canonicalPath, because the temporary directory may be reached through a
  // symbolic link and a plain string comparison would then fail.
  EXPECT_EQ(QDir(dialog.directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
  EXPECT_TRUE(dialog.testOption(QFileDialog::DontUseNativeDialog));
  // AnyFile is what lets a typed name of a file that does not exist be accepted, which the last
  // ShowOpenDialog test relies on.
  EXPECT_EQ(dialog.fileMode(), QFileDialog::AnyFile);  // no existence check
}

// The names the dialog lists in `dir`, once its directory model has settled on `expected` or
// after five seconds, whichever comes first.
std::set<QString> ListedNames(QFileDialog& dialog, const QString& dir,
                              const std::set<QString>& expected) {
  // Without a file system model, the function returns an empty set and the caller's comparison
  // fails, rather than the function crashing.
  auto* model = dialog.findChild<QFileSystemModel*>();
  if (model == nullptr) return {};
  std::set<QString> names;
  QElapsedTimer clock;
  clock.start();
  // The model fills in asynchronously. Each pass pumps events for up to 20 ms, re-reads the rows
  // and stops on a match. The last read is returned even without a match, so a failure shows what
  // was actually listed.
  while (clock.elapsed() < 5000) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    const QModelIndex parent = model->index(dir);
    // Asks the model to load the directory's children if it has not yet done so; otherwise
    // rowCount could stay at zero.
    if (model->canFetchMore(parent)) model->fetchMore(parent);
    names.clear();
    for (int row = 0; row < model->rowCount(parent); ++row) {
      // Column 0 holds the entry's display name.
      names.insert(model->index(row, 0, parent).data().toString());
    }
    if (names == expected) break;
  }
  return names;
}

TEST(OpenDialogFilter, PatternsMatchRegardlessOfLetterCase) {
  QTemporaryDir dir;
  // Mixed-case names of both listed types, plus a .txt and a .jpeg that no pattern in the filter
  // matches.
  for (const char* name : {"PHOTO.JPG", "street.jpg", "Scan.Bmp", "notes.txt", "archive.jpeg"}) {
    QFile file(dir.filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  // A subfolder, which every expected set below includes, so folders stay listed under each
  // choice.
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("sub")));
  // The canonical path is used both for the dialog and for model->index, so both refer to the same
  // node.
  const QString path = QDir(dir.path()).canonicalPath();

  QFileDialog dialog;
  api::PrepareOpenDialog(dialog, kFilter, QStringLiteral("选择图像"), path);
  dialog.show();
  // Under the first choice, PHOTO.JPG and Scan.Bmp show despite their case, while notes.txt and
  // archive.jpeg stay hidden.
  const std::set<QString> all = {"PHOTO.JPG", "street.jpg", "Scan.Bmp", "sub"};
  EXPECT_EQ(ListedNames(dialog, path, all), all);

  const std::set<QString> bmp = {"Scan.Bmp", "sub"};
  // selectNameFilter needs the full "description (patterns)" text, so it is taken from
  // NameFiltersFromFilter; index 1 is the BMP choice.
  dialog.selectNameFilter(api::NameFiltersFromFilter(kFilter)[1]);
  EXPECT_EQ(ListedNames(dialog, path, bmp), bmp);

  const std::set<QString> jpg = {"PHOTO.JPG", "street.jpg", "sub"};
  dialog.selectNameFilter(api::NameFiltersFromFilter(kFilter)[2]);
  EXPECT_EQ(ListedNames(dialog, path, jpg), jpg);
  dialog.close();
}

// Runs ShowOpenDialog and, once its dialog is up, hands it to `act`.
QString ShowAndAct(QWidget* owner, const QString& initDir,
                   const std::function<void(QFileDialog&)>& act, bool* sawDialog) {
  // ShowOpenDialog blocks in its own modal loop. The test therefore acts from a timer that fires
  // inside that loop, checking every 10 ms whether the active modal widget is a file dialog.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      // Stopping the timer first means act runs only once, even while the loop keeps turning.
      poll.stop();
      *sawDialog = true;
      EXPECT_EQ(dialog->windowTitle(), QStringLiteral("选择图像"));
      EXPECT_EQ(dialog->parentWidget(), owner);
      EXPECT_TRUE(dialog->isModal());
      act(*dialog);
      // If act left the dialog open, rejecting it ends the modal loop so that ShowOpenDialog
      // returns instead of hanging the test.
      if (dialog->isVisible()) {
        ADD_FAILURE() << "the dialog stayed open";
        dialog->reject();
      }
    }
  });
  poll.start(10);
  // The timer is started before the call because the call returns only after the dialog closes.
  return api::ShowOpenDialog(owner, kFilter, QStringLiteral("选择图像"), initDir);
}

// Types a name into the dialog's file name box and presses its accept button's action.
void TypeAndAccept(QFileDialog& dialog, const QString& name) {
  // The file name box is found by its object name in Qt's non-native dialog.
  auto* typed = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_NE(typed, nullptr);
  typed->setText(name);
  // Calls the dialog's accept slot by name, as its accept button would, so the typed name is
  // resolved against the current directory.
  QMetaObject::invokeMethod(&dialog, "accept");
}

TEST(ShowOpenDialog, ReturnsTheChosenPathWholeOrEmptyOnCancel) {
  QWidget owner;
  owner.show();
  QTemporaryDir dir;
  // A path well past 254 bytes, in Chinese, with blanks.
  QString deep = QDir(dir.path()).canonicalPath();
  // Three nested folders with long names containing blanks; the ASSERT_GT below confirms that the
  // UTF-8 path exceeds 254 bytes.
  for (int i = 0; i < 3; ++i) {
    deep += QStringLiteral("/色彩恒常理论的图像目录 第") + QString::number(i) +
            QStringLiteral("层 很长很长的名字用来超过旧的长度限制");
  }
  ASSERT_TRUE(QDir().mkpath(deep));
  const QString chosen = deep + QStringLiteral("/雪中的街道 照片.JPG");
  {
    QFile file(chosen);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  ASSERT_GT(chosen.toUtf8().size(), 254);

  bool saw = false;
  // Only the bare name is typed, yet the expected result is the whole path under deep, byte for
  // byte.
  EXPECT_EQ(ShowAndAct(&owner, deep,
                       [&](QFileDialog& d) { TypeAndAccept(d, QStringLiteral("雪中的街道 照片.JPG")); },
                       &saw),
            chosen);
  EXPECT_TRUE(saw);

  saw = false;
  // Cancelling returns an empty string.
  EXPECT_EQ(ShowAndAct(&owner, deep, [](QFileDialog& d) { d.reject(); }, &saw), QString());
  EXPECT_TRUE(saw);

  // A typed name of a file that does not exist comes back as a full path like any other.
  saw = false;
  // This file is never created; the dialog's AnyFile mode lets it through.
  const QString missing = deep + QStringLiteral("/不存在.jpg");
  EXPECT_EQ(ShowAndAct(&owner, deep,
                       [&](QFileDialog& d) { TypeAndAccept(d, QStringLiteral("不存在.jpg")); },
                       &saw),
            missing);
  EXPECT_TRUE(saw);
}

}  // namespace
