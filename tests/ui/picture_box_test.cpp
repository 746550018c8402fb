// The forms layer's picture box: mouse codes and positions, and the persistent drawing surface.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>

#include "platform/drawing.h"
#include "platform/raster_op.h"
#include "platform/std_picture.h"
#include "ui/forms/picture_box.h"

namespace {

// One recorded notification; down tells MouseDown from MouseMove. The defaulted == lets whole
// vectors be compared.
struct Notification {
  bool down;
  qint16 button, shift;
  float x, y;
  bool operator==(const Notification&) const = default;
};

class PictureBoxMouse : public ::testing::Test {
 protected:
  void SetUp() override {
    // The box is 50 x 40 at the origin.
    box.SetBounds(0, 0, 50, 40);
    box.SetSingleBorder(true);  // positions are measured from the inner corner, 2 pixels in
    QObject::connect(&box, &forms::PictureBox::MouseDown,
                     [this](qint16 b, qint16 s, float x, float y) { seen.push_back({true, b, s, x, y}); });
    QObject::connect(&box, &forms::PictureBox::MouseMove,
                     [this](qint16 b, qint16 s, float x, float y) { seen.push_back({false, b, s, x, y}); });
  }
  void Send(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons,
            Qt::KeyboardModifiers modifiers = {}) {
    // Every event lands at the same local point. With the 2-pixel inner corner it arrives as (8.5,
    // 5.25), fractions kept.
    const QPointF at(10.5, 7.25);
    QMouseEvent event(type, at, box.mapToGlobal(at), button, buttons, modifiers);
    // sendEvent delivers the event synchronously, so seen is filled when Send returns.
    QCoreApplication::sendEvent(&box, &event);
  }
  forms::PictureBox box;
  std::vector<Notification> seen;
};

TEST_F(PictureBoxMouse, PressesGiveTheOneButtonThatWentDown) {
  Send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
  Send(QEvent::MouseButtonPress, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
  Send(QEvent::MouseButtonPress, Qt::MiddleButton, Qt::MiddleButton, Qt::ShiftModifier);
  Send(QEvent::MouseButtonPress, Qt::BackButton, Qt::BackButton);  // no code: no notification
  const std::vector<Notification> expected = {
      {true, 1, 0, 8.5f, 5.25f}, {true, 2, 0, 8.5f, 5.25f}, {true, 4, 1, 8.5f, 5.25f}};
  EXPECT_EQ(seen, expected);
}

TEST_F(PictureBoxMouse, MovesGiveTheSumOfTheButtonsHeldAndTheShiftState) {
  Send(QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
  Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton | Qt::RightButton);
  Send(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton | Qt::MiddleButton | Qt::BackButton,
       Qt::ShiftModifier | Qt::ControlModifier);
  Send(QEvent::MouseMove, Qt::NoButton, Qt::RightButton, Qt::AltModifier);
  // The sums: left + right gives 3, left + middle gives 5 with Back ignored, Shift + Ctrl gives 1
  // + 2 = 3, and Alt alone gives 4.
  const std::vector<Notification> expected = {{false, 0, 0, 8.5f, 5.25f},
                                              {false, 3, 0, 8.5f, 5.25f},
                                              {false, 5, 3, 8.5f, 5.25f},
                                              {false, 2, 4, 8.5f, 5.25f}};
  EXPECT_EQ(seen, expected);
}

// A 3 x 2 picture whose pixels all differ and whose channels differ, so a swap would show.
std::shared_ptr<platform::StdPicture> SmallPicture() {
  // The stride is 12: nine bytes of pixels and three of padding per row, so the second row starts
  // at byte 12.
  const std::vector<std::uint8_t> pixels = {
      10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0,      // blue, green, red; 3 bytes of padding
      15, 25, 35, 45, 55, 65, 75, 85, 95, 0, 0, 0};
  return std::make_shared<platform::StdPicture>(3, 2, 12, pixels,
                                                platform::HiMetricFromPixels(3, true),
                                                platform::HiMetricFromPixels(2, false));
}

TEST(PictureBoxSurface, ShowsWhatIsDrawnUntilANewPictureIsSet) {
  forms::PictureBox box;
  box.SetAutoSize(true);
  box.SetAutoRedraw(true);
  const auto picture = SmallPicture();
  box.SetPicture(picture);
  // AutoSize fits the box to the picture's 3 x 2 pixels exactly, since no border is set here.
  ASSERT_EQ(box.size(), QSize(3, 2));
  box.show();

  QImage shown = box.grab().toImage();
  EXPECT_EQ(shown.pixel(0, 0), qRgb(30, 20, 10));
  // Pixel (2, 1) is bytes 18..20 (75, 85, 95) read as blue, green, red, giving rgb(95, 85, 75).
  EXPECT_EQ(shown.pixel(2, 1), qRgb(95, 85, 75));

  // Drawing on the device context shows at the next refresh and survives repaints.
  ASSERT_NE(platform::BitBlt(box.hDC(), 1, 0, 1, 2, nullptr, 0, 0, platform::WHITENESS), 0);
  box.Refresh();
  // Refresh makes the drawing show, and the forced repaint then checks that it persists on the
  // surface.
  box.repaint();
  shown = box.grab().toImage();
  EXPECT_EQ(shown.pixel(1, 0), qRgb(255, 255, 255));
  EXPECT_EQ(shown.pixel(1, 1), qRgb(255, 255, 255));
  // Column 0 is untouched: row 1 starts with bytes 15, 25, 35.
  EXPECT_EQ(shown.pixel(0, 1), qRgb(35, 25, 15));

  // Setting a picture paints it over the whole surface.
  box.SetPicture(picture);
  shown = box.grab().toImage();
  // The same picture set again covers the white column; pixel (1, 0) is bytes 3..5 (40, 50, 60).
  EXPECT_EQ(shown.pixel(1, 0), qRgb(60, 50, 40));
}

TEST(PictureBoxSurface, ReleasingTheSurfaceFreesItsContextAndBitmap) {
  // Counts are taken before the box exists, so objects alive from earlier tests do not matter.
  const auto contexts = platform::LiveDeviceContexts();
  const auto bitmaps = platform::LiveBitmaps();
  {
    forms::PictureBox box;
    box.SetAutoSize(true);
    box.SetAutoRedraw(true);
    box.SetPicture(SmallPicture());
    // With AutoRedraw and a picture, the box holds exactly one more context and one more bitmap.
    EXPECT_EQ(platform::LiveDeviceContexts(), contexts + 1);
    EXPECT_EQ(platform::LiveBitmaps(), bitmaps + 1);
    box.ReleaseSurface();
    EXPECT_EQ(box.hDC(), nullptr);
    // The bitmap count is restored at once, while the context count is checked only after the box
    // has been destroyed.
    EXPECT_EQ(platform::LiveBitmaps(), bitmaps);
  }
  EXPECT_EQ(platform::LiveDeviceContexts(), contexts);
}

}  // namespace
