// The enhancement on a worker thread: progress, the commands disabled while it runs, cancelling
// it at several points, and closing the window during a run.
#include <QAction>
#include <QImage>
#include <QProgressBar>
#include <QTest>

#include "image/cimage.h"
#include "platform/drawing.h"
#include "platform/std_picture.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

const QString kStartTitle = QStringLiteral("基于色彩恒常理论的Retinex");

class EnhancementOnWorker : public WindowTest {
 protected:
  // Runs `act` once, when the progress bar first shows at least `percent` during a run (0: as soon
  // as the run has started).
  void WhenProgressReaches(int percent, std::function<void()> act) {
    auto done = std::make_shared<bool>(false);
    auto fire = [done, act] {
      if (*done) return;
      *done = true;
      act();
    };
    if (percent == 0) {
      QObject::connect(form.get(), &ui::FrmTest::EnhancementStarted, form.get(), fire);
    } else {
      QObject::connect(form->PrgEnhance, &QProgressBar::valueChanged, form.get(),
                       [fire, percent](int value) {
                         if (value >= percent) fire();
                       });
    }
  }
};

TEST_F(EnhancementOnWorker, ProgressRisesToAHundredWhileTheCommandsAreDisabled) {
  // A picture whose enhancement lasts long enough (a few hundred ms) for the window to show
  // progress between the start and the end: on two cores the sample's takes about 15 ms, less
  // than the window may take to come back to its events.
  Open(files.Bmp(QStringLiteral("large.bmp"), 1200, 900));
  dialogCalls.clear();  // the open-file dialog of that picture
  const auto sample = *form->Pic->Picture();
  std::vector<int> seen;
  QObject::connect(form->PrgEnhance, &QProgressBar::valueChanged, form.get(),
                   [&](int value) { seen.push_back(value); });
  bool checked = false;
  WhenProgressReaches(0, [&] {
    checked = true;
    EXPECT_TRUE(form->Enhancing());
    for (QWidget* command : {static_cast<QWidget*>(form->CmdOpen), static_cast<QWidget*>(form->CmdMSRCR),
                             static_cast<QWidget*>(form->CmdReset), static_cast<QWidget*>(form->CmdSave),
                             static_cast<QWidget*>(form->Iter)}) {
      EXPECT_FALSE(command->isEnabled()) << command->metaObject()->className();
    }
    for (QAction* action : {form->ActOpen, form->ActSave, form->ActUndo}) {
      EXPECT_FALSE(action->isEnabled()) << action->text().toStdString();
    }
    EXPECT_TRUE(form->ActCancel->isEnabled());
    EXPECT_TRUE(form->CmdCancel->isVisible());
    EXPECT_TRUE(form->PrgEnhance->isVisible());
    // Clicks on the disabled commands do nothing, now or later.
    QTest::mouseClick(form->CmdReset, Qt::LeftButton);
    QTest::mouseClick(form->CmdMSRCR, Qt::LeftButton);
    Open(files.Bmp(QStringLiteral("late.bmp"), 30, 20));
  });
  Enhance(16);

  ASSERT_TRUE(checked);
  EXPECT_TRUE(errors.empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  EXPECT_GT(seen.size(), 2u);  // steps in between, not only the end
  // The result, exactly one enhancement, and the title as always.
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {16}));
  EXPECT_EQ(SurfaceBytes(), BufferBytes());
  EXPECT_TRUE(form->Caption().startsWith(QStringLiteral("计算用时")));
  EXPECT_TRUE(dialogCalls.empty());
  EXPECT_FALSE(form->Enhancing());
  EXPECT_FALSE(form->PrgEnhance->isVisible());
  EXPECT_FALSE(form->CmdCancel->isVisible());
  EXPECT_TRUE(form->CmdMSRCR->isEnabled());
  EXPECT_TRUE(form->ActUndo->isEnabled());
}

TEST_F(EnhancementOnWorker, CancelAtAnyPointLeavesBufferPictureAndTitleAsTheyWere) {
  Open(files.Bmp(QStringLiteral("large.bmp"), 1200, 900));
  Enhance(2);  // an earlier result, which stays
  const QString title = form->Caption();
  const auto buffer = BufferBytes();
  const auto surface = SurfaceBytes();
  const auto status = form->LblStatus->Caption();
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));

  const struct {
    int percent;
    bool byEsc;
  } points[] = {{0, false}, {20, true}, {60, false}};
  for (const auto& point : points) {
    SCOPED_TRACE(point.percent);
    WhenProgressReaches(point.percent, [this, point] {
      if (point.byEsc) {
        QTest::keyClick(form.get(), Qt::Key_Escape);
      } else {
        form->CmdCancel->click();
      }
    });
    Enhance(32);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(form->Caption(), title);
    EXPECT_EQ(BufferBytes(), buffer);
    EXPECT_EQ(SurfaceBytes(), surface);
    EXPECT_EQ(form->LblStatus->Caption(), status);
    EXPECT_EQ(form->Enhancements(), std::vector<int>{2});
    EXPECT_FALSE(form->Enhancing());
    EXPECT_TRUE(form->CmdMSRCR->isEnabled());
    QObject::disconnect(form->PrgEnhance, nullptr, form.get(), nullptr);
    QObject::disconnect(form.get(), &ui::FrmTest::EnhancementStarted, form.get(), nullptr);
  }
  // Undo still goes back to the picture before the earlier result.
  form->ActUndo->trigger();
  EXPECT_TRUE(form->Enhancements().empty());
}

TEST_F(EnhancementOnWorker, ClosingDuringARunCancelsItThenCloses) {
  const std::size_t contexts = platform::LiveDeviceContexts();
  const std::size_t bitmaps = platform::LiveBitmaps();
  Open(files.Bmp(QStringLiteral("large.bmp"), 1200, 900));
  bool closed = false;
  WhenProgressReaches(10, [&] { closed = form->close(); });
  Enhance(32);
  EXPECT_TRUE(closed);
  EXPECT_EQ(form->Image(), nullptr);
  EXPECT_EQ(form->Caption(), kStartTitle);
  EXPECT_EQ(unsavedQuestions, 0);  // nothing had been enhanced before
  EXPECT_TRUE(errors.empty());
  // Pic's surface and the buffer are given back; what is left is what was there before.
  EXPECT_LE(platform::LiveDeviceContexts(), contexts - 2);
  EXPECT_LE(platform::LiveBitmaps(), bitmaps - 2);
}

TEST_F(EnhancementOnWorker, ClosingDuringARunOverAnEarlierUnsavedResultAsksAfterCancelling) {
  Open(files.Bmp(QStringLiteral("large.bmp"), 1200, 900));
  Enhance(2);
  const auto earlier = BufferBytes();
  unsavedAnswer = ui::UnsavedAnswer::Cancel;
  bool closed = true;
  WhenProgressReaches(10, [&] { closed = form->close(); });
  Enhance(32);
  EXPECT_FALSE(closed);
  EXPECT_EQ(unsavedQuestions, 1);
  EXPECT_EQ(BufferBytes(), earlier);  // the run was cancelled; the earlier result stays
  EXPECT_EQ(form->Enhancements(), std::vector<int>{2});
  EXPECT_TRUE(form->isVisible());

  // 保存 this time: the earlier result is written, then the window closes.
  unsavedAnswer = ui::UnsavedAnswer::Save;
  const QString saved = files.Path(QStringLiteral("earlier.bmp"));
  saveAnswers.push_back(ui::SaveTarget{saved, writer::OutputFormat::Bmp});
  WhenProgressReaches(10, [&] { closed = form->close(); });
  Enhance(32);
  EXPECT_TRUE(closed);
  EXPECT_EQ(unsavedQuestions, 2);
  EXPECT_EQ(form->Image(), nullptr);
  EXPECT_TRUE(errors.empty());
  const QImage written = QImage(saved).convertToFormat(QImage::Format_BGR888);
  ASSERT_EQ(written.size(), QSize(1200, 900));
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < written.height(); ++y) {
    pixels.insert(pixels.end(), written.constScanLine(y), written.constScanLine(y) + 3 * 1200);
  }
  EXPECT_EQ(pixels, earlier);  // 1200 pixels a row: no padding in the buffer either
}

}  // namespace
}  // namespace testing_ui
