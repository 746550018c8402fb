// The window's commands: start-up, open, enhance, reset, the slider label and closing.
#include <QFile>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

#include "image/cimage.h"
#include "loader/picture_loader.h"
#include "platform/drawing.h"
#include "platform/std_picture.h"
#include "retinex/working_memory_limit.h"
#include "ui/window_icon.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

// The caption the window starts with; open, reset and a failed enhancement all leave it unchanged,
// so several tests compare against it.
const QString kStartTitle = QStringLiteral("基于色彩恒常理论的Retinex");

// Each test starts from the window as WindowTest builds it, and the start-up test checks that this
// window shows the sample.
class FrmTestCommands : public WindowTest {};

TEST_F(FrmTestCommands, StartsWithTheSampleCentredAndTheStoredSettings) {
  ui::FrmTest& f = *form;
  EXPECT_EQ(f.Caption(), kStartTitle);
  EXPECT_EQ(f.size(), QSize(1104, 634));  // 16560 x 9510 twips
  EXPECT_EQ(f.Iter->Value(), 8);
  EXPECT_EQ(f.Iter->minimum(), 1);
  EXPECT_EQ(f.Iter->maximum(), 32);
  EXPECT_EQ(f.LblInfo(1).Caption(), QStringLiteral("8"));
  EXPECT_EQ(f.LblInfo(0).Caption(), QStringLiteral("迭代次数"));
  EXPECT_EQ(f.CmdOpen->Caption(), QStringLiteral("选择图像"));
  EXPECT_EQ(f.CmdMSRCR->Caption(), QStringLiteral("MSRCR图像增强"));
  EXPECT_EQ(f.CmdReset->Caption(), QStringLiteral("恢复图像"));
  EXPECT_FALSE(f.PicS->isVisible());
  EXPECT_TRUE(errors.empty());

  // The viewport: 16305 x 8175 twips less a 2-pixel border on each side.
  const float W = f.Container->ScaleWidth(), H = f.Container->ScaleHeight();
  EXPECT_EQ(W, 1083.0f);
  EXPECT_EQ(H, 541.0f);
  EXPECT_EQ(f.Pic->ScaleWidth(), 597.0f);
  EXPECT_EQ(f.Pic->ScaleHeight(), 388.0f);
  // The centring, worked through: (1083 - 597) / 2 = 243 for the left, and (541 - 388) / 2 = 76.5
  // for the top.
  EXPECT_EQ(f.Pic->Left(), (W - 597) / 2);
  EXPECT_EQ(f.Pic->Top(), (H - 388) / 2);  // 76.5
  // On the pixel grid the half pixel is rounded down.
  EXPECT_EQ(f.Pic->pos(), QPoint(243, 76));

  ASSERT_NE(f.Image(), nullptr);
  EXPECT_EQ(f.Image()->Width(), 597);
  EXPECT_EQ(f.Image()->Height(), 388);
  // Right after start-up, the imported buffer and the pixels drawn on Pic must match byte for
  // byte.
  EXPECT_EQ(BufferBytes(), SurfaceBytes());  // the sample as imported and as shown
  EXPECT_NE(f.Pic->Picture(), nullptr);
  EXPECT_NE(f.PicS->Picture(), nullptr);
  EXPECT_NE(f.Pic->Picture(), f.PicS->Picture());  // stored twice, two picture objects
}

TEST_F(FrmTestCommands, TabKeyVisitsTheControlsByTabIndex) {
  ui::FrmTest& f = *form;
  // Labels (6 and 7) take no focus and the hidden PicS (9) cannot get it.
  const std::vector<QWidget*> expected = {f.Container, f.Pic,  f.CmdOpen, f.CmdMSRCR,
                                          f.Picture1,  f.Iter, f.CmdReset};
  // Key focus only moves inside the active window, so the test activates it and waits before
  // sending any Tab. Focus then starts at Container so the walk begins at the first tab index.
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  f.Container->setFocus(Qt::OtherFocusReason);
  std::vector<QWidget*> visited;
  // The loop is bounded by the expected count, so a wrong cycle cannot run forever. It also stops
  // early if focus lands on no widget.
  for (std::size_t i = 0; i < expected.size() && QApplication::focusWidget() != nullptr; ++i) {
    visited.push_back(QApplication::focusWidget());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(visited, expected);
  // After seven Tabs, focus must wrap back to the first control.
  EXPECT_EQ(QApplication::focusWidget(), f.Container);  // round again
}

TEST_F(FrmTestCommands, WindowIconIs32By32InAtMost256Colours) {
  const QImage icon = ui::WindowIconImage();
  EXPECT_EQ(icon.size(), QSize(32, 32));
  EXPECT_EQ(icon.format(), QImage::Format_Indexed8);
  EXPECT_LE(icon.colorCount(), 256);
  EXPECT_FALSE(form->windowIcon().isNull());
}

TEST_F(FrmTestCommands, EnhanceSetsTheTitleAndShowsTheBuffer) {
  // `auto` deduces a value type here, so `sample` is a copy of the picture taken before the click.
  // The expected bytes are computed from this copy, not from whatever Pic holds afterwards.
  const auto sample = *form->Pic->Picture();
  form->CmdMSRCR->click();
  ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();

  // Only the form of the title is checked: an optionally negative integer of milliseconds. The
  // time itself varies from run to run.
  const QRegularExpression title(QStringLiteral("^计算用时(-?[0-9]+)ms$"));
  EXPECT_TRUE(title.match(form->Caption()).hasMatch()) << form->Caption().toStdString();
  // {8} means one pass at the slider's starting value. At 371, {8, 8} means two passes, each
  // applied to the previous result.
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {8}));
  EXPECT_EQ(SurfaceBytes(), BufferBytes());

  // A second press works on the first one's result.
  form->CmdMSRCR->click();
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {8, 8}));
  EXPECT_EQ(SurfaceBytes(), BufferBytes());
}

TEST_F(FrmTestCommands, EnhanceUsesTheSliderValueAndResetRestartsFromTheLoadedPicture) {
  const auto sample = *form->Pic->Picture();
  const auto asLoaded = BufferBytes();
  // SetValue updates the label straight away, before any enhancement runs.
  form->Iter->SetValue(3);
  EXPECT_EQ(form->LblInfo(1).Caption(), QStringLiteral("3"));
  form->CmdMSRCR->click();
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {3}));

  const QString titleAfterEnhance = form->Caption();
  form->CmdReset->click();
  // After reset, Pic holds PicS's picture object itself, not a copy.
  EXPECT_EQ(form->Pic->Picture(), form->PicS->Picture());  // both share the picture as loaded
  EXPECT_EQ(BufferBytes(), asLoaded);
  EXPECT_EQ(SurfaceBytes(), asLoaded);  // the enhancement drawn on Pic is gone
  EXPECT_EQ(form->Caption(), titleAfterEnhance);  // reset leaves the title alone

  form->CmdMSRCR->click();
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {3}));
  EXPECT_TRUE(errors.empty());
}

TEST_F(FrmTestCommands, OpenShowsThePictureCentredAndMakesItTheWorkingPicture) {
  const QString path = files.Bmp(QStringLiteral("street.bmp"), 801, 600);
  Open(path);
  ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();

  // The open dialog is asked exactly once, owned by the form, with the filter and title shown and
  // an empty initial directory.
  ASSERT_EQ(dialogCalls.size(), 1u);
  EXPECT_EQ(dialogCalls[0].owner, form.get());
  EXPECT_EQ(dialogCalls[0].filter,
            QStringLiteral("All Suppported Images |*.bmp;*.jpg;|BMP Images|*.bmp|JPG Images|*.jpg"));
  EXPECT_EQ(dialogCalls[0].title, QStringLiteral("选择图像"));
  EXPECT_EQ(dialogCalls[0].initDir, QString());

  const float W = form->Container->ScaleWidth(), H = form->Container->ScaleHeight();
  EXPECT_EQ(form->Pic->ScaleWidth(), 801.0f);
  EXPECT_EQ(form->Pic->ScaleHeight(), 600.0f);
  // (1083 - 801) / 2 = 141 for the left. For the top, (541 - 600) / 2 = -29.5, which is why the
  // grid position at 412 is -30.
  EXPECT_EQ(form->Pic->Left(), (W - 801) / 2);  // 141
  EXPECT_EQ(form->Pic->Top(), (H - 600) / 2);   // -29.5: taller than the viewport
  EXPECT_EQ(form->Pic->pos(), QPoint(141, -30));

  // A separate load of the same file, used to compute the expected buffer and to compare PicS's
  // pixels.
  const auto opened = loader::LoadPicture(path.toStdString());
  EXPECT_EQ(form->Image()->Width(), 801);
  EXPECT_EQ(form->Image()->Height(), 600);
  // An empty list means the picture is imported with no enhancement pass applied.
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(*opened, {}));
  EXPECT_EQ(SurfaceBytes(), BufferBytes());
  // PicS holds a separate load of the same file.
  ASSERT_NE(form->PicS->Picture(), nullptr);
  EXPECT_NE(form->PicS->Picture(), form->Pic->Picture());
  EXPECT_EQ(form->PicS->Picture()->Pixels(), opened->Pixels());
  EXPECT_EQ(form->Caption(), kStartTitle);  // open leaves the title alone

  // Reset after an open brings back the opened picture, not the sample.
  form->CmdMSRCR->click();
  form->CmdReset->click();
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(*opened, {}));
  EXPECT_EQ(form->Pic->Picture(), form->PicS->Picture());
}

// Everything a failed or cancelled open must leave as it was.
struct WindowState {
  // The pictures are compared as pointers, so a reload with identical pixels still counts as a
  // change.
  std::shared_ptr<platform::StdPicture> pic, picS;
  float left, top;
  std::vector<std::uint8_t> buffer, surface;
  QString title;
  bool operator==(const WindowState&) const = default;
};

TEST_F(FrmTestCommands, CancelledOrFailedFirstLoadChangesNothing) {
  // Enhancing first makes the title and surface differ from the start-up state. A failed open that
  // reset them would then be caught.
  form->CmdMSRCR->click();  // a title and a surface that differ from the start
  // State is taken again after every attempt and compared field by field through the defaulted ==.
  auto state = [this] {
    return WindowState{form->Pic->Picture(), form->PicS->Picture(), form->Pic->Left(),
                       form->Pic->Top(),     BufferBytes(),         SurfaceBytes(),
                       form->Caption()};
  };
  const WindowState before = state();

  // An empty path stands for a cancelled dialog; it must raise no error and change nothing.
  Open(QString());  // cancel
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(state() == before);

  const QString missing = files.Path(QStringLiteral("没有这个文件.jpg"));
  const QString notAPicture = files.Text(QStringLiteral("notes.bmp"), "just some text\n");
  // Each case pairs a path with the reason line and detail its error message must contain.
  const std::pair<QString, QString> cases[] = {
      {missing, QStringLiteral("原因：文件不存在。\n详细信息：") + missing + ": no such file"},
      {notAPicture, QStringLiteral("原因：文件不是图像。\n详细信息：") + notAPicture + ": not a picture"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path.toStdString());
    // Errors are cleared so that each case sees exactly its own single error.
    errors.clear();
    Open(path);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].title, QStringLiteral("选择图像"));
    EXPECT_TRUE(errors[0].text.startsWith(QStringLiteral("载入图像文件“") + path + "”失败"))
        << errors[0].text.toStdString();
    EXPECT_TRUE(errors[0].text.contains(reason)) << errors[0].text.toStdString();
    EXPECT_TRUE(state() == before);
  }
}

TEST_F(FrmTestCommands, FailedSecondLoadLeavesPicAndBufferOnTheNewPicture) {
  const auto sampleS = form->PicS->Picture();
  const QString path = files.Bmp(QStringLiteral("vanishing.bmp"), 300, 200);
  // The file goes away while the window yields to the message loop, between the two loads.
  beforeAnswer = [path] {
    // The removal is queued rather than run at once, so the file still exists for the first load.
    // It is deleted only when the window next processes events.
    QMetaObject::invokeMethod(qApp, [path] { QFile::remove(path); }, Qt::QueuedConnection);
  };
  Open(path);

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.startsWith(QStringLiteral("再次载入图像文件“") + path))
      << errors[0].text.toStdString();
  // The first load's effects remain in place: Pic is 300 wide and centred, and the buffer is 300
  // wide. PicS keeps the sample, since the second load failed.
  EXPECT_EQ(form->Pic->ScaleWidth(), 300.0f);
  EXPECT_EQ(form->Pic->Left(), (form->Container->ScaleWidth() - 300) / 2);
  EXPECT_EQ(form->Image()->Width(), 300);
  EXPECT_EQ(form->PicS->Picture(), sampleS);
}

TEST_F(FrmTestCommands, ImportThatCannotMakeTheBufferIsReported) {
  const auto sampleS = form->PicS->Picture();
  const QString path = files.Bmp(QStringLiteral("big.bmp"), 300, 200);
  // The current limit is saved so it can be put back for later tests.
  const std::size_t limit = platform::BitmapAllocationLimit();
  // Once Pic shows the picture, while the window yields: less than the 180,000 bytes of a 300 x 200
  // buffer.
  beforeAnswer = [] {
    QMetaObject::invokeMethod(
        qApp, [] { platform::SetBitmapAllocationLimit(100000); }, Qt::QueuedConnection);
  };
  Open(path);
  // The limit is restored before any ASSERT, which could otherwise return early and leave 100,000
  // bytes in force.
  platform::SetBitmapAllocationLimit(limit);

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.startsWith(QStringLiteral("把图像“") + path + QStringLiteral("”导入图像缓冲区失败")))
      << errors[0].text.toStdString();
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("无法为 300×200 像素的图像建立图像缓冲区")))
      << errors[0].text.toStdString();
  // The steps before the import stay done; the second load was not reached.
  EXPECT_EQ(form->Pic->ScaleWidth(), 300.0f);
  EXPECT_EQ(form->Pic->Left(), (form->Container->ScaleWidth() - 300) / 2);
  // A width of 0 shows that no buffer was made.
  EXPECT_EQ(form->Image()->Width(), 0);
  EXPECT_EQ(form->PicS->Picture(), sampleS);
}

TEST_F(FrmTestCommands, FailedEnhancementLeavesTitleAndSurfaceAlone) {
  // A blue channel whose maximum is 1 cannot be normalised: the enhancement stops with an error.
  Open(files.PlainBmp(QStringLiteral("dark-blue.bmp"), 40, 30, QColor(90, 60, 1)));
  ASSERT_TRUE(errors.empty());
  const auto buffer = BufferBytes();
  const auto surface = SurfaceBytes();

  form->CmdMSRCR->click();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, QStringLiteral("MSRCR图像增强"));
  EXPECT_TRUE(errors[0].text.startsWith(QStringLiteral("MSRCR图像增强计算（迭代次数 8）失败")))
      << errors[0].text.toStdString();
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("原因：计算中数值溢出。\n详细信息：overflow: ")))
      << errors[0].text.toStdString();
  EXPECT_EQ(form->Caption(), kStartTitle);
  EXPECT_EQ(SurfaceBytes(), surface);
  EXPECT_EQ(BufferBytes(), buffer);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the busy cursor is gone again
}

TEST_F(FrmTestCommands, EnhancementWithoutMemoryForItsArraysLeavesEverythingAlone) {
  const auto buffer = BufferBytes();
  const auto surface = SurfaceBytes();
  // 4096 bytes is far below what the arrays for the 597 x 388 sample need. The limit is set back
  // to 0 before the asserts, so an early return cannot leave it lowered.
  retinex::SetWorkingMemoryLimit(4096);
  form->CmdMSRCR->click();
  retinex::SetWorkingMemoryLimit(0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("原因：内存不足。\n详细信息：not enough memory")))
      << errors[0].text.toStdString();
  EXPECT_EQ(form->Caption(), kStartTitle);
  EXPECT_EQ(SurfaceBytes(), surface);
  EXPECT_EQ(BufferBytes(), buffer);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(FrmTestCommands, ResetBeforeAnyOpenBringsBackTheSample) {
  const auto asLoaded = BufferBytes();
  const auto sampleS = form->PicS->Picture();
  form->CmdMSRCR->click();
  form->CmdReset->click();
  // With no open yet, reset puts back the sample held by PicS.
  EXPECT_EQ(form->Pic->Picture(), sampleS);
  EXPECT_EQ(BufferBytes(), asLoaded);
  EXPECT_EQ(SurfaceBytes(), asLoaded);
}

// The thumb's centre, where a drag starts.
QPoint ThumbCentre(const forms::HScrollBar& bar) {
  // The option mirrors the bar's own range, position and steps, so the style computes the thumb
  // rectangle where it is actually drawn.
  QStyleOptionSlider option;
  option.initFrom(&bar);
  option.orientation = Qt::Horizontal;
  option.minimum = bar.minimum();
  option.maximum = bar.maximum();
  option.sliderPosition = bar.sliderPosition();
  option.sliderValue = bar.value();
  option.singleStep = bar.singleStep();
  option.pageStep = bar.pageStep();
  option.subControls = QStyle::SC_All;
  return bar.style()
      ->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar)
      .center();
}

TEST_F(FrmTestCommands, SliderLabelFollowsTheThumbWhileDragged) {
  forms::HScrollBar& bar = *form->Iter;
  const struct {
    int towardsX;
    const char* label;
    int value;
  } drags[] = {{bar.width() + 50, "32", 32}, {-50, "1", 1}};
  for (const auto& drag : drags) {
    SCOPED_TRACE(drag.label);
    const QPoint grab = ThumbCentre(bar);
    QTest::mousePress(&bar, Qt::LeftButton, {}, grab);
    QTest::mouseMove(&bar, QPoint(drag.towardsX, grab.y()));
    // The thumb must still be held, so the label check below tests live tracking during the drag,
    // not the value after release.
    ASSERT_TRUE(bar.isSliderDown());
    EXPECT_EQ(form->LblInfo(1).Caption(), QString::fromLatin1(drag.label));  // still dragging
    EXPECT_EQ(bar.Value(), drag.value);
    QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(drag.towardsX, grab.y()));
    EXPECT_EQ(form->LblInfo(1).Caption(), QString::fromLatin1(drag.label));
    EXPECT_EQ(bar.value(), drag.value);
  }
  // The enhancement then uses the value shown.
  const auto sample = *form->Pic->Picture();
  form->CmdMSRCR->click();
  // The last drag left the slider at 1, so a single pass with 1 is expected.
  EXPECT_EQ(BufferBytes(), ImportedAndEnhanced(sample, {1}));
}

// No fixture is used here: the window lives in its own scope, so the counts can be checked both
// after close() and after destruction.
TEST(FrmTestLifetime, ClosingReleasesEveryContextAndBitmap) {
  // Baselines are taken before the window exists, so only what this window creates is compared.
  const std::size_t contexts = platform::LiveDeviceContexts();
  const std::size_t bitmaps = platform::LiveBitmaps();
  PictureFiles files;
  const QString path = files.Bmp(QStringLiteral("p.bmp"), 64, 48);
  std::vector<QString> errors;
  ui::FrmTestServices services;
  // The dialog stub always answers with the test picture, and errors are collected rather than
  // shown.
  services.ShowOpenDialog = [&](QWidget*, const QString&, const QString&, const QString&) {
    return path;
  };
  services.ShowError = [&](QWidget*, const QString&, const QString& text) {
    errors.push_back(text);
  };
  {
    ui::FrmTest form(services);
    form.show();
    form.CmdOpen->click();
    form.CmdMSRCR->click();
    form.CmdReset->click();
    // Confirms the window really held bitmaps, so the equalities after close are not trivially
    // true.
    EXPECT_GT(platform::LiveBitmaps(), bitmaps);
    // Closing alone must release every context and bitmap and clear the image. The checks at 628
    // show that destruction then frees nothing further.
    EXPECT_TRUE(form.close());
    EXPECT_EQ(form.Image(), nullptr);
    EXPECT_EQ(platform::LiveDeviceContexts(), contexts);
    EXPECT_EQ(platform::LiveBitmaps(), bitmaps);
  }
  EXPECT_EQ(platform::LiveDeviceContexts(), contexts);
  EXPECT_EQ(platform::LiveBitmaps(), bitmaps);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace testing_ui
