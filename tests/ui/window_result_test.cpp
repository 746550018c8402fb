// Living with the result: the question about an unsaved result, undo, before/after, opening by
// dropping a file, and the status line.
#include <QAction>
#include <QMimeData>
#include <QTest>
#include <QUrl>

#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "platform/std_picture.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

using ui::UnsavedAnswer;

class UnsavedResult : public WindowTest {};

TEST_F(UnsavedResult, ClosingAsksAndFollowsTheAnswer) {
  // Each case gives the answer to the unsaved-result question, whether the save dialog returns a
  // path, whether close succeeds, and whether a file is written.
  struct Case {
    const char* name;
    UnsavedAnswer answer;
    bool dialogChoosesPath;
    bool closes;
    bool written;
  } const cases[] = {
      {"不保存 closes", UnsavedAnswer::Discard, false, true, false},
      {"取消 keeps the window", UnsavedAnswer::Cancel, false, false, false},
      {"保存 saves, then closes", UnsavedAnswer::Save, true, true, true},
      {"保存 with the save dialog cancelled keeps the window", UnsavedAnswer::Save, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new window and zeroed counters. Assigning form destroys the previous
    // window.
    form = std::make_unique<ui::FrmTest>(Services());
    form->show();
    unsavedQuestions = 0;
    saveDialogs = 0;
    unsavedAnswer = c.answer;
    // The file name comes from the case name, so each case has its own file and QFile::exists sees
    // only that case's write.
    const QString path = files.Path(QString::fromUtf8(c.name) + QStringLiteral(".png"));
    if (c.dialogChoosesPath) saveAnswers.push_back(ui::SaveTarget{path, writer::OutputFormat::Png});
    Enhance(8);

    EXPECT_EQ(form->close(), c.closes);
    EXPECT_EQ(unsavedQuestions, 1);
    // The save dialog is shown only when the answer is Save.
    EXPECT_EQ(saveDialogs, c.answer == UnsavedAnswer::Save ? 1 : 0);
    // The image is null exactly when the window closed.
    EXPECT_EQ(form->Image() == nullptr, c.closes);
    EXPECT_EQ(QFile::exists(path), c.written);
    EXPECT_TRUE(errors.empty());
    // A path left unused must not be taken by the next case's save dialog.
    saveAnswers.clear();
  }
}

TEST_F(UnsavedResult, NothingIsAskedWhenThereIsNothingUnsaved) {
  // Each case leaves the window with nothing unsaved: never enhanced, saved, undone to the opened
  // picture, or reset. Close must then succeed without asking.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"nothing enhanced", [] {}},
      {"saved", [this] {
         Enhance(8);
         saveAnswers.push_back(ui::SaveTarget{files.Path(QStringLiteral("s.png")),
                                              writer::OutputFormat::Png});
         form->CmdSave->click();
       }},
      {"undone back to the opened picture", [this] {
         Enhance(8);
         form->ActUndo->trigger();
       }},
      {"reset", [this] {
         Enhance(8);
         form->CmdReset->click();
       }},
  };
  for (const auto& [name, before] : cases) {
    SCOPED_TRACE(name);
    form = std::make_unique<ui::FrmTest>(Services());
    form->show();
    unsavedQuestions = 0;
    before();
    EXPECT_TRUE(form->close());
    EXPECT_EQ(unsavedQuestions, 0);
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(UnsavedResult, AResultSavedAndEnhancedAgainIsUnsavedAgainAndUndoGoesBackToTheSavedOne) {
  Enhance(8);
  saveAnswers.push_back(ui::SaveTarget{files.Path(QStringLiteral("s.png")), writer::OutputFormat::Png});
  form->CmdSave->click();
  // Saving clears the unsaved mark and a new enhancement sets it again. Undo back to the saved
  // result clears it, so the mark follows whether the shown result is the saved one.
  EXPECT_FALSE(form->HasUnsavedResult());
  Enhance(8);
  EXPECT_TRUE(form->HasUnsavedResult());
  form->ActUndo->trigger();
  EXPECT_FALSE(form->HasUnsavedResult());
}

TEST_F(UnsavedResult, OpeningOverAnUnsavedResultAsks) {
  const QString path = files.Bmp(QStringLiteral("next.bmp"), 120, 80);
  Enhance(8);
  // The result is captured to prove that a cancelled open leaves both the buffer and the surface
  // untouched.
  const auto result = BufferBytes();

  unsavedAnswer = UnsavedAnswer::Cancel;
  Open(path);
  EXPECT_EQ(unsavedQuestions, 1);
  EXPECT_EQ(form->Image()->Width(), 597);  // the open stopped: nothing changed
  EXPECT_EQ(BufferBytes(), result);
  EXPECT_EQ(SurfaceBytes(), result);

  // A cancelled open-file dialog asks nothing.
  Open(QString());
  EXPECT_EQ(unsavedQuestions, 1);

  unsavedAnswer = UnsavedAnswer::Discard;
  Open(path);
  // Only the real open asks, and Discard lets it replace the picture with the 120-wide one.
  EXPECT_EQ(unsavedQuestions, 2);
  EXPECT_EQ(form->Image()->Width(), 120);
  EXPECT_FALSE(form->HasUnsavedResult());
  EXPECT_TRUE(errors.empty());
}

class Undo : public WindowTest {};

TEST_F(Undo, BringsBackThePictureBeforeTheLastEnhancementByteForByte) {
  // The sample is copied before any change so the expected bytes can be computed independently.
  const auto sample = *form->Pic->Picture();
  const auto asOpened = BufferBytes();
  EXPECT_FALSE(form->ActUndo->isEnabled());

  Enhance(8);
  Enhance(16);
  const QString title = form->Caption();
  form->ActUndo->trigger();
  // After 8 then 16, undo must equal importing the sample and enhancing once with 8. The list of
  // enhancements shrinks to {8}.
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {8}));
  EXPECT_EQ(SurfaceBytes(), BufferBytes());
  EXPECT_EQ(form->Caption(), title);  // only an enhancement changes the title
  EXPECT_EQ(form->Enhancements(), std::vector<int>{8});
  EXPECT_FALSE(form->ActUndo->isEnabled());  // one step

  form->ActUndo->trigger();  // nothing more to bring back
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {8}));

  // After a further enhancement, undo goes back to the one before it; from the first one, to the
  // picture as opened.
  Enhance(8);
  form->ActUndo->trigger();
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {8}));
  // After a reset and one enhancement with 3, undo returns exactly the bytes as opened, on both
  // the buffer and the surface.
  form->CmdReset->click();
  Enhance(3);
  form->ActUndo->trigger();
  EXPECT_EQ(BufferBytes(), asOpened);
  EXPECT_EQ(SurfaceBytes(), asOpened);
  EXPECT_TRUE(form->Enhancements().empty());
  EXPECT_TRUE(errors.empty());
}

// Reset and Open both drop the undo step, and triggering the disabled action leaves the bytes
// unchanged.
TEST_F(Undo, OpenAndResetForgetTheUndoStep) {
  Enhance(8);
  form->CmdReset->click();
  EXPECT_FALSE(form->ActUndo->isEnabled());
  Enhance(8);
  Open(files.Bmp(QStringLiteral("p.bmp"), 50, 40));
  EXPECT_FALSE(form->ActUndo->isEnabled());
  const auto opened = BufferBytes();
  form->ActUndo->trigger();
  EXPECT_EQ(BufferBytes(), opened);
}

TEST_F(Undo, KeysAndTheContextMenu) {
  form->activateWindow();
  // Shortcuts only reach an active window, so the test stops if it never becomes active.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  const auto asOpened = BufferBytes();
  Enhance(8);
  QTest::keyClick(form.get(), Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(BufferBytes(), asOpened);

  // Ctrl+S opens the save dialog, Ctrl+O the open dialog.
  QTest::keyClick(form.get(), Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(saveDialogs, 1);
  QTest::keyClick(form.get(), Qt::Key_O, Qt::ControlModifier);
  // dialogCalls records only the open dialog, so this one call comes from Ctrl+O.
  EXPECT_EQ(dialogCalls.size(), 1u);

  // Pic's context menu is built from its actions, so Save and Undo must be among them.
  EXPECT_EQ(form->Pic->contextMenuPolicy(), Qt::ActionsContextMenu);
  const QList<QAction*> menu = form->Pic->actions();
  EXPECT_TRUE(menu.contains(form->ActSave));
  EXPECT_TRUE(menu.contains(form->ActUndo));
  EXPECT_EQ(form->ActSave->text(), QStringLiteral("保存图像"));
  EXPECT_EQ(form->ActUndo->text(), QStringLiteral("撤销"));
}

class BeforeAfter : public WindowTest {
 protected:
  void Key(QWidget* to, QEvent::Type type, bool autoRepeat) {
    // The event goes straight to `to`, whatever has focus, with its auto-repeat flag set as given.
    QKeyEvent event(type, Qt::Key_Backslash, Qt::NoModifier, QStringLiteral("\\"), autoRepeat);
    QApplication::sendEvent(to, &event);
  }
};

// While backslash is held the surface shows the picture as opened. Auto-repeated release and press
// pairs must never redraw the result in between. The real release brings the result back, and the
// buffer keeps the result throughout.
TEST_F(BeforeAfter, HoldingBackslashShowsThePictureAsOpenedWithoutFlicker) {
  const auto asOpened = BufferBytes();
  Enhance(8);
  const auto result = BufferBytes();
  ASSERT_NE(result, asOpened);

  // Wherever the focus is, the key reaches the window.
  for (QWidget* focus : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(form->Iter),
                         static_cast<QWidget*>(form->CmdOpen), static_cast<QWidget*>(form->Pic)}) {
    SCOPED_TRACE(focus->metaObject()->className());
    Key(focus, QEvent::KeyPress, false);
    EXPECT_TRUE(form->ShowingOriginal());
    EXPECT_EQ(SurfaceBytes(), asOpened);
    // Auto-repeat while held: release and press pairs that change nothing.
    for (int i = 0; i < 3; ++i) {
      Key(focus, QEvent::KeyRelease, true);
      EXPECT_EQ(SurfaceBytes(), asOpened);
      Key(focus, QEvent::KeyPress, true);
    }
    EXPECT_EQ(BufferBytes(), result);  // the buffer is not touched
    Key(focus, QEvent::KeyRelease, false);
    EXPECT_FALSE(form->ShowingOriginal());
    EXPECT_EQ(SurfaceBytes(), result);
  }
  EXPECT_EQ(form->Iter->Value(), 8);  // the key did nothing else
}

TEST_F(BeforeAfter, MiddleButtonOnThePictureAndBothTogether) {
  const auto asOpened = BufferBytes();
  Enhance(8);
  const auto result = BufferBytes();
  const QPoint at(10, 10);
  // A middle press on Pic shows the original. With the key also pressed, releasing the button
  // keeps the original until the key is released too.
  QTest::mousePress(form->Pic, Qt::MiddleButton, {}, at);
  EXPECT_EQ(SurfaceBytes(), asOpened);
  Key(form.get(), QEvent::KeyPress, false);  // both held: released only when both are let go
  QTest::mouseRelease(form->Pic, Qt::MiddleButton, {}, at);
  EXPECT_EQ(SurfaceBytes(), asOpened);
  Key(form.get(), QEvent::KeyRelease, false);
  EXPECT_EQ(SurfaceBytes(), result);
  EXPECT_EQ(BufferBytes(), result);

  // A command while the original is shown shows its own result.
  QTest::mousePress(form->Pic, Qt::MiddleButton, {}, at);
  Enhance(8);
  EXPECT_FALSE(form->ShowingOriginal());
  EXPECT_EQ(SurfaceBytes(), BufferBytes());
  QTest::mouseRelease(form->Pic, Qt::MiddleButton, {}, at);
  EXPECT_EQ(SurfaceBytes(), BufferBytes());
}

// Sends a drag entering the window and a drop of `urls`; returns whether the window took them.
bool Drop(QWidget* window, const QList<QUrl>& urls) {
  QMimeData data;
  data.setUrls(urls);
  const QPointF at(300, 200);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &enter);
  // A refused drag enter means the drop event is never sent.
  if (!enter.isAccepted()) return false;
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window, &drop);
  QCoreApplication::processEvents();  // the open runs once the drop is over
  return drop.isAccepted();
}

class DropToOpen : public WindowTest {};

TEST_F(DropToOpen, ADroppedFileOpensAsIfChosen) {
  const QString path = files.Bmp(QStringLiteral("dropped.bmp"), 140, 90);
  EXPECT_TRUE(Drop(form.get(), {QUrl::fromLocalFile(path)}));
  EXPECT_EQ(form->Image()->Width(), 140);
  // The new picture is centred horizontally in Container: its left edge is (ScaleWidth - 140) / 2.
  EXPECT_EQ(form->Pic->Left(), (form->Container->ScaleWidth() - 140) / 2);
  // PicS holds the picture exactly as the loader reads it from the file.
  EXPECT_EQ(form->PicS->Picture()->Pixels(), loader::LoadPicture(path.toStdString())->Pixels());
  EXPECT_TRUE(dialogCalls.empty());

  // What is not a local file is not taken; a bad file gives the usual error.
  EXPECT_FALSE(Drop(form.get(), {QUrl(QStringLiteral("https://example.org/a.jpg"))}));
  const QString text = files.Text(QStringLiteral("notes.jpg"), "not a picture");
  // The drop itself is accepted; the failure comes from the open, which reports an error and keeps
  // the 140-wide picture.
  EXPECT_TRUE(Drop(form.get(), {QUrl::fromLocalFile(text)}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, QStringLiteral("选择图像"));
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("文件不是图像")));
  EXPECT_EQ(form->Image()->Width(), 140);
}

class StatusLine : public WindowTest {};

TEST_F(StatusLine, NameSizeAndTheEnhancementsApplied) {
  // The status line is the name, then width×height, then, once enhanced, the number of
  // enhancements and their counts in order.
  EXPECT_EQ(form->LblStatus->Caption(), QStringLiteral("示例图像 · 597×388"));
  Open(files.Bmp(QStringLiteral("photo.bmp"), 801, 600));
  EXPECT_EQ(form->LblStatus->Caption(), QStringLiteral("photo.bmp · 801×600"));
  Enhance(8);
  Enhance(16);
  EXPECT_EQ(form->LblStatus->Caption(), QStringLiteral("photo.bmp · 801×600 · 增强 2 次 (8, 16)"));
  // Undo removes the last count from the status line, and reset removes the whole enhancement
  // part.
  form->ActUndo->trigger();
  EXPECT_EQ(form->LblStatus->Caption(), QStringLiteral("photo.bmp · 801×600 · 增强 1 次 (8)"));
  form->CmdReset->click();
  EXPECT_EQ(form->LblStatus->Caption(), QStringLiteral("photo.bmp · 801×600"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(StatusLine, SaysWhenThePictureDecodedOnlyPartly) {
  // A BMP cut short: its stored rows load, the missing ones are black.
  const QString whole = files.Bmp(QStringLiteral("whole.bmp"), 64, 64);
  QFile file(whole);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  // Only the first half of a valid BMP is written. It must open without an error, and the status
  // line and its tooltip report the partial decode. Reopening the whole file clears that note.
  const QString cut = files.Text(QStringLiteral("cut.bmp"), bytes.left(bytes.size() / 2));
  Open(cut);
  ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
  EXPECT_EQ(form->LblStatus->Caption(), QStringLiteral("cut.bmp · 64×64 · 图像不完整，只解码了一部分"));
  EXPECT_TRUE(form->LblStatus->toolTip().contains(QStringLiteral("cut.bmp")));
  Open(whole);
  EXPECT_EQ(form->LblStatus->Caption(), QStringLiteral("whole.bmp · 64×64"));
}

}  // namespace
}  // namespace testing_ui
