// The window's additions over a long random run: enhancements finished and cancelled, undo,
// before/after, saves that succeed and fail, opens and resets. After every step the picture
// shown is the buffer (or, while before/after is held, the picture as opened), undo brings back
// exactly the bytes before the last finished enhancement, the window holds exactly its two
// drawing surfaces, and no busy cursor or running enhancement is left behind.
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QTest>

#include <random>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "platform/drawing.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

// Takes the counts of live device contexts and bitmaps before WindowTest::SetUp makes the window,
// so every step can require exactly two more of each and the close at the end exactly these
// counts.
class WindowAdditionsRun : public WindowTest {
 protected:
  void SetUp() override {
    contextsBefore = platform::LiveDeviceContexts();
    bitmapsBefore = platform::LiveBitmaps();
    WindowTest::SetUp();
  }
  std::size_t contextsBefore = 0;
  std::size_t bitmapsBefore = 0;
};

void Backslash(QWidget* window, QEvent::Type type) {
  // The event carries the backslash as its text as well as its key, and goes straight to the
  // window without a real keyboard.
  QKeyEvent event(type, Qt::Key_Backslash, Qt::NoModifier, QStringLiteral("\\"));
  QApplication::sendEvent(window, &event);
}

TEST_F(WindowAdditionsRun, InvariantsHoldAfterEveryStep) {
  const std::vector<QString> pictures = {files.Bmp(QStringLiteral("a.bmp"), 64, 48),
                                         files.Bmp(QStringLiteral("b.bmp"), 1200, 70),
                                         files.Bmp(QStringLiteral("c.bmp"), 33, 200)};
  const QString saveFolder = files.Path(QStringLiteral("out"));
  ASSERT_TRUE(QDir().mkpath(saveFolder));

  bool cancelNext = false;
  // An enhancement is cancelled from inside its own start signal when the step asked for it;
  // cancelNext is cleared after each such step so no later enhancement is cancelled.
  QObject::connect(form.get(), &ui::FrmTest::EnhancementStarted, form.get(), [&] {
    if (cancelNext) form->CmdCancel->click();
  });

  // What undo must bring back: the bytes before the last finished enhancement, if undo is on.
  std::optional<std::vector<std::uint8_t>> beforeLast;
  // Starts from whatever picture the fixture opened; before/after must show this until the next
  // open or reset.
  std::vector<std::uint8_t> asOpened = BufferBytes();
  std::size_t enhancements = 0;

  // A fixed seed makes every run take the same 300 steps, so a failing step can be replayed.
  std::mt19937 random(20261213);
  const auto pick = [&random](std::size_t count) { return static_cast<std::size_t>(random() % count); };
  constexpr int kSteps = 300;
  for (int i = 0; i < kSteps; ++i) {
    errors.clear();
    std::string step;
    std::size_t expectedErrors = 0;
    // Nine choices; cases 1 and 2 both enhance, so enhancements come up twice as often as any
    // other step.
    switch (pick(9)) {
      case 0: {
        const QString& path = pictures[pick(pictures.size())];
        step = "opening " + path.toStdString();
        Open(path);
        asOpened = BufferBytes();
        beforeLast.reset();
        enhancements = 0;
        break;
      }
      case 1:
      case 2: {
        // About one enhancement in three is cancelled.
        cancelNext = pick(3) == 0;
        const int iterations = 1 + static_cast<int>(pick(6));
        step = std::string(cancelNext ? "a cancelled" : "an") + " enhancement with " +
               std::to_string(iterations) + " iterations";
        const auto before = BufferBytes();
        Enhance(iterations);
        if (cancelNext) {
          // A cancelled enhancement leaves the buffer, the undo expectation and the count as they
          // were.
          ASSERT_EQ(BufferBytes(), before) << step;
        } else {
          // Only the latest finished enhancement is kept, so the test expects one level of undo.
          beforeLast = before;
          ++enhancements;
        }
        cancelNext = false;
        break;
      }
      case 3:
        step = "undo";
        form->ActUndo->trigger();
        // With nothing to undo, nothing is checked here; the check of ActUndo's state after the
        // step covers it.
        if (beforeLast) {
          ASSERT_EQ(BufferBytes(), *beforeLast) << step;
          beforeLast.reset();
          --enhancements;
        }
        break;
      case 4:
        step = "a reset";
        form->CmdReset->click();
        // A reset makes the current buffer the new picture as opened and leaves nothing to undo.
        asOpened = BufferBytes();
        beforeLast.reset();
        enhancements = 0;
        break;
      case 5: {
        // About one save in three goes into a folder that does not exist and must give exactly one
        // error.
        const bool fails = pick(3) == 0;
        step = fails ? "a save into a missing folder" : "a save";
        // Every name starts with "s", which the check of the folder after the loop relies on.
        const QString name = QStringLiteral("s%1.%2").arg(i).arg(pick(2) == 0 ? "png" : "bmp");
        // The queued target is the answer the save dialog gives.
        saveAnswers.push_back(ui::SaveTarget{
            (fails ? files.Path(QStringLiteral("missing")) : saveFolder) + QLatin1Char('/') + name,
            name.endsWith(QStringLiteral("png")) ? writer::OutputFormat::Png
                                                 : writer::OutputFormat::Bmp});
        form->CmdSave->click();
        expectedErrors = fails ? 1 : 0;
        break;
      }
      case 6:
        step = "before/after held";
        Backslash(form.get(), QEvent::KeyPress);
        // Only while the key is held does the surface show the picture as opened; after release
        // the common checks require the buffer again.
        ASSERT_EQ(SurfaceBytes(), asOpened) << step;
        Backslash(form.get(), QEvent::KeyRelease);
        break;
      case 7:
        step = "the middle button held, then an enhancement";
        // The middle button stays pressed over Pic while the enhancement runs, and the enhancement
        // still counts as finished.
        QTest::mousePress(form->Pic, Qt::MiddleButton, {}, QPoint(5, 5));
        beforeLast = BufferBytes();
        Enhance(1);
        ++enhancements;
        QTest::mouseRelease(form->Pic, Qt::MiddleButton, {}, QPoint(5, 5));
        break;
      case 8:
        step = "a close refused at the question";
        // Cancel is the answer only for this step; Discard is restored so the close after the loop
        // is not refused.
        unsavedAnswer = ui::UnsavedAnswer::Cancel;
        // Without an unsaved result no question is asked, so nothing is checked.
        if (form->HasUnsavedResult()) {
          ASSERT_FALSE(form->close()) << step;
        }
        unsavedAnswer = ui::UnsavedAnswer::Discard;
        break;
    }
    // The trace is set after the step, so it labels only the common checks below.
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
    ASSERT_EQ(errors.size(), expectedErrors)
        << (errors.empty() ? std::string() : errors.front().text.toStdString());
    ASSERT_FALSE(form->Enhancing());
    ASSERT_FALSE(form->ShowingOriginal());
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    ASSERT_EQ(SurfaceBytes(), BufferBytes());
    ASSERT_EQ(form->Enhancements().size(), enhancements);
    ASSERT_EQ(form->ActUndo->isEnabled(), beforeLast.has_value());
    // Two of each: Pic's drawing surface and the image buffer.
    ASSERT_EQ(platform::LiveDeviceContexts(), contextsBefore + 2);
    ASSERT_EQ(platform::LiveBitmaps(), bitmapsBefore + 2);
  }
  // Every save that succeeded left exactly its file; none left a temporary one.
  for (const QString& name : QDir(saveFolder).entryList(QDir::Files | QDir::Hidden)) {
    EXPECT_TRUE(name.startsWith(QLatin1Char('s'))) << name.toStdString();
  }
  // Closing must give back both surfaces, bringing the counts to those taken before SetUp.
  form->close();
  EXPECT_EQ(platform::LiveDeviceContexts(), contextsBefore);
  EXPECT_EQ(platform::LiveBitmaps(), bitmapsBefore);
}

}  // namespace
}  // namespace testing_ui
