// Seeing large pictures: the fit view, zoom around the cursor, dragging at a zoom, the cursors,
// and the scaled copy that the picture box draws from.
#include <algorithm>
#include <cmath>

#include <QAction>
#include <QPainter>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWheelEvent>

#include "platform/drawing.h"
#include "ui/view_controller.h"
#include "ui/view_geometry.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

constexpr float kViewportWidth = 1083;  // Container's inner size (checked by the start-up test)
constexpr float kViewportHeight = 541;

class View : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    QApplication::setActiveWindow(form.get());
    view = form->findChild<ui::PictureView*>();
    ASSERT_NE(view, nullptr);
  }

  void OpenPicture(int width, int height) {
    Open(files.Bmp(QStringLiteral("picture.bmp"), width, height));
    ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
  }

  QPointF Position() const { return {form->Pic->Left(), form->Pic->Top()}; }
  QSizeF Shown() const { return {form->Pic->ScaleWidth(), form->Pic->ScaleHeight()}; }

  // The picture point (in the picture's own pixels) shown at `at` (viewport pixels).
  QPointF PicturePointAt(QPointF at) const {
    const QSize content = form->Pic->ContentSize();
    return {(at.x() - form->Pic->Left()) * content.width() / form->Pic->ScaleWidth(),
            (at.y() - form->Pic->Top()) * content.height() / form->Pic->ScaleHeight()};
  }

  void Key(int key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(form.get(), static_cast<Qt::Key>(key), modifiers);
  }

  // A wheel turn over Pic at `at` (viewport pixels), in notches of 120.
  void Wheel(QPointF at, int delta, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
    const QPointF local = at - QPointF(form->Pic->pos());
    QWheelEvent event(local, form->Pic->mapToGlobal(local), QPoint(), QPoint(0, delta),
                      Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(form->Pic, &event);
  }

  // Mouse events to Pic at a point in the viewport's pixels, relative to where Pic stands.
  void Mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    const QPointF local = at - QPointF(form->Pic->pos());
    QMouseEvent event(type, local, form->Pic->mapToGlobal(local), button, buttons, {});
    QCoreApplication::sendEvent(form->Pic, &event);
  }

  ui::PictureView* view = nullptr;
};

// --- The fit view and the way back ---------------------------------------------------------------

struct FitCase {
  const char* name;
  int width, height;
  float startLeft, startTop;  // the 1:1 position after opening (centred)
};

class FitView : public View, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitView, ShowsTheWholePictureCentredAndFReturnsToTheSame1To1View) {
  const FitCase& c = GetParam();
  if (c.width != 597) OpenPicture(c.width, c.height);  // 597 x 388: the sample as the window starts
  ASSERT_EQ(Position(), QPointF(c.startLeft, c.startTop));
  const QSizeF actual = Shown();

  Key(Qt::Key_F);
  ASSERT_TRUE(view->IsFit());
  const QSizeF shown = Shown();
  const QPointF at = Position();
  // Inside the viewport, filling it on one axis.
  EXPECT_LE(shown.width(), kViewportWidth);
  EXPECT_LE(shown.height(), kViewportHeight);
  EXPECT_TRUE(shown.width() == kViewportWidth || shown.height() == kViewportHeight);
  // The aspect kept to within the rounding of one side.
  EXPECT_NEAR(shown.width() / shown.height(), double(c.width) / c.height,
              double(c.width) / c.height / std::min(shown.width(), shown.height()));
  // Centred: the margins on both sides of each axis are equal.
  EXPECT_EQ(at.x(), (kViewportWidth - shown.width()) / 2);
  EXPECT_EQ(at.y(), (kViewportHeight - shown.height()) / 2);
  EXPECT_GE(at.x(), 0);
  EXPECT_GE(at.y(), 0);
  // Only the display changed: the drawing surface keeps the picture's size.
  EXPECT_EQ(form->Pic->ContentSize(), QSize(c.width, c.height));
  EXPECT_EQ(platform::SelectedSurface(form->Pic->hDC())->width, c.width);

  Key(Qt::Key_F);
  EXPECT_FALSE(view->IsFit());
  EXPECT_EQ(view->Zoom(), 1.0);
  EXPECT_EQ(Shown(), actual);
  EXPECT_EQ(Position(), QPointF(c.startLeft, c.startTop));
  EXPECT_TRUE(errors.empty());
}

const FitCase kFitCases[] = {
    {"photograph 4000 x 3000", 4000, 3000, -1458.5f, -1229.5f},
    {"portrait 1484 x 2742", 1484, 2742, -200.5f, -1100.5f},
    {"wider only", 1483, 300, -200, 120.5f},
    {"the sample is enlarged to fit", 597, 388, 243, 76.5f},
};

INSTANTIATE_TEST_SUITE_P(Pictures, FitView, ::testing::ValuesIn(kFitCases),
                         [](const ::testing::TestParamInfo<FitCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

TEST_F(View, ReturnsToTheDragged1To1PositionFromAnyZoom) {
  OpenPicture(2400, 1600);
  QPointF grab = Position() + QPointF(300, 200);
  Mouse(QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
  Mouse(QEvent::MouseMove, grab + QPointF(37.5, -21), Qt::NoButton, Qt::LeftButton);
  Mouse(QEvent::MouseButtonRelease, grab + QPointF(37.5, -21), Qt::LeftButton, Qt::NoButton);
  const QPointF dragged = Position();
  ASSERT_NE(dragged, QPointF(-658.5f, -529.5f));

  // The menu's actions, the digit 1 and Ctrl+0 each bring back the same 1:1 view.
  view->FitAction()->trigger();
  ASSERT_TRUE(view->IsFit());
  view->ActualSizeAction()->trigger();
  EXPECT_EQ(Position(), dragged);
  Wheel({500, 300}, 2 * 120);
  Wheel({100, 50}, -120);
  ASSERT_NE(view->Zoom(), 1.0);
  Key(Qt::Key_1);
  EXPECT_EQ(Position(), dragged);
  Key(Qt::Key_F);
  Key(Qt::Key_0, Qt::ControlModifier);
  EXPECT_EQ(Position(), dragged);
  EXPECT_EQ(view->Zoom(), 1.0);
  EXPECT_TRUE(view->ActualSizeAction()->isChecked());
  EXPECT_FALSE(view->FitAction()->isChecked());
}

TEST_F(View, ContextMenuOffersFitAndActualSize) {
  EXPECT_EQ(form->Pic->contextMenuPolicy(), Qt::ActionsContextMenu);
  const auto actions = form->Pic->actions();
  ASSERT_TRUE(actions.contains(view->FitAction()));
  ASSERT_TRUE(actions.contains(view->ActualSizeAction()));
  EXPECT_EQ(view->FitAction()->text(), QStringLiteral("适应窗口"));
  EXPECT_EQ(view->ActualSizeAction()->text(), QStringLiteral("实际大小"));
}

// --- Zoom around the cursor ----------------------------------------------------------------------

TEST_F(View, ZoomKeepsThePointUnderTheCursorInPlace) {
  OpenPicture(4000, 3000);
  struct Turn {
    QPointF at;
    int delta;
  };
  // Out from 1:1, in again elsewhere, near a corner, and past 1:1 in the other direction.
  const Turn turns[] = {{{700, 300}, -120}, {{700, 300}, -3 * 120}, {{200, 400}, 2 * 120},
                        {{1000, 80}, 120},  {{540, 270}, 2 * 120},  {{333, 222}, 3 * 120}};
  for (const Turn& t : turns) {
    const QPointF before = PicturePointAt(t.at);
    const double zoom = view->Zoom();
    Wheel(t.at, t.delta);
    ASSERT_NE(view->Zoom(), zoom);
    const QPointF after = PicturePointAt(t.at);
    // Within one displayed pixel (positions and sizes stand on whole pixels on screen).
    const double pixel = form->Pic->ContentSize().width() / form->Pic->ScaleWidth();
    EXPECT_NEAR(after.x(), before.x(), pixel) << "zoom " << view->Zoom();
    EXPECT_NEAR(after.y(), before.y(), pixel) << "zoom " << view->Zoom();
    // Larger than the viewport on both axes here, so the viewport stays covered.
    EXPECT_LE(form->Pic->Left(), 0);
    EXPECT_GE(form->Pic->Left() + form->Pic->ScaleWidth(), kViewportWidth);
  }
  // 0.8, 0.4096, 0.64, 0.8, then 1:1 as a stop on the way to 1.25, then 1.25^4.
  EXPECT_NEAR(view->Zoom(), std::pow(1.25, 4), 1e-9);
}

TEST_F(View, ZoomStepsStopAtFitAndAt1To1AndStayBetweenFitAnd400Percent) {
  OpenPicture(4000, 3000);
  const double fit = ui::view::FitZoom({4000, 3000}, {kViewportWidth, kViewportHeight});
  Wheel({500, 300}, -100 * 120);
  EXPECT_EQ(view->Zoom(), fit);
  EXPECT_TRUE(view->IsFit());  // reached by zooming, the fit view is the fit view
  EXPECT_EQ(Position(), QPointF(0, 0) + QPointF((kViewportWidth - Shown().width()) / 2, 0));
  Key(Qt::Key_Plus, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(view->Zoom(), fit * 1.25);
  EXPECT_FALSE(view->IsFit());
  Key(Qt::Key_Minus, Qt::ControlModifier);
  EXPECT_EQ(view->Zoom(), fit);
  Wheel({500, 300}, 100 * 120);
  EXPECT_EQ(view->Zoom(), 4.0);
  EXPECT_EQ(Shown(), QSizeF(16000, 12000));
  Key(Qt::Key_Equal, Qt::ControlModifier);
  EXPECT_EQ(view->Zoom(), 4.0);

  // Steps that pass 1:1 or the fit stop there, from either side.
  const ui::view::ZoomRange range{0.3, 4};
  EXPECT_EQ(ui::view::SteppedZoom(0.9, 1, 0.3, range), 1.0);
  EXPECT_EQ(ui::view::SteppedZoom(1.1, -1, 0.3, range), 1.0);
  EXPECT_EQ(ui::view::SteppedZoom(0.35, -1, 0.3, range), 0.3);
  EXPECT_EQ(ui::view::SteppedZoom(0.25, 1, 0.3, {0.25, 4}), 0.3);
  EXPECT_EQ(ui::view::SteppedZoom(0.9, 3, 0.95, range), 1.25);  // 0.95, 1, 1.25
  // A small picture: fit above 400 % is the top, 1:1 the bottom.
  const auto small = ui::view::RangeFor({10, 8}, 54.1, 16777215);
  EXPECT_EQ(small.low, 1.0);
  EXPECT_EQ(small.high, 54.1);
  // Never a displayed side beyond what a widget can be.
  EXPECT_EQ(ui::view::RangeFor({9, 16000000}, 0.001, 16777215).high, 16777215.0 / 16000000);
}

TEST_F(View, WheelWithoutCtrlAndPartialNotchesDoNotZoomAlone) {
  OpenPicture(2400, 1600);
  Wheel({500, 300}, -120, {});
  EXPECT_EQ(view->Zoom(), 1.0);
  Wheel({500, 300}, -60);
  EXPECT_EQ(view->Zoom(), 1.0);
  Wheel({500, 300}, -60);  // two halves make a notch
  EXPECT_EQ(view->Zoom(), 0.8);
}

// --- Dragging at a zoom --------------------------------------------------------------------------

TEST_F(View, DragAtAZoomFollowsTheSameRulesOnTheDisplayedPicture) {
  OpenPicture(4000, 3000);
  view->ZoomTo(0.5, {kViewportWidth / 2, kViewportHeight / 2});
  ASSERT_EQ(Shown(), QSizeF(2000, 1500));
  const QPointF start = Position();
  ASSERT_EQ(start, QPointF(-458.5f, -479.5f));

  // Each drag grabs the picture afresh at a point on it and moves the pointer by `by`.
  const auto drag = [this](QPointF by) {
    const QPointF grab = Position() + QPointF(700, 600);
    Mouse(QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
    Mouse(QEvent::MouseMove, grab + by, Qt::NoButton, Qt::LeftButton);
    Mouse(QEvent::MouseButtonRelease, grab + by, Qt::LeftButton, Qt::NoButton);
  };
  // The grabbed point follows the pointer.
  drag({40, -30});
  EXPECT_EQ(Position(), start + QPointF(40, -30));
  // Past the left and top edges: held at 0.
  drag({600, 900});
  EXPECT_EQ(Position(), QPointF(0, 0));
  // Past the right and bottom limits in one step: refused whole.
  drag({-950, -1000});
  EXPECT_EQ(Position(), QPointF(0, 0));
  // A slow drag reaches the limits exactly (viewport less displayed size) and no further.
  drag({-917, -959});
  EXPECT_EQ(Position(), QPointF(kViewportWidth - 2000, kViewportHeight - 1500));
  drag({-1, -1});
  EXPECT_EQ(Position(), QPointF(kViewportWidth - 2000, kViewportHeight - 1500));
}

TEST_F(View, APictureThatFitsAtAZoomNeverMoves) {
  OpenPicture(1600, 1200);
  Key(Qt::Key_F);
  const QPointF fitted = Position();
  QPointF pointer = fitted + QPointF(100, 100);
  Mouse(QEvent::MouseButtonPress, pointer, Qt::LeftButton, Qt::LeftButton);
  Mouse(QEvent::MouseMove, pointer + QPointF(-300, 200), Qt::NoButton, Qt::LeftButton);
  Mouse(QEvent::MouseMove, pointer + QPointF(400, -50), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(Position(), fitted);
}

// --- Cursors -------------------------------------------------------------------------------------

TEST_F(View, CursorShowsWhetherThePictureCanBeDragged) {
  // The sample fits the viewport: the normal arrow.
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::ArrowCursor);
  OpenPicture(2400, 1600);
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::OpenHandCursor);
  const QPointF at = Position() + QPointF(700, 600);
  Mouse(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::ClosedHandCursor);
  Mouse(QEvent::MouseMove, at + QPointF(5, 5), Qt::NoButton, Qt::LeftButton);
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::ClosedHandCursor);
  Mouse(QEvent::MouseButtonRelease, at + QPointF(5, 5), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::OpenHandCursor);
  // Fitted, it cannot be dragged.
  Key(Qt::Key_F);
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::ArrowCursor);
  Mouse(QEvent::MouseButtonPress, Position() + QPointF(10, 10), Qt::LeftButton, Qt::LeftButton);
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::ArrowCursor);
  Mouse(QEvent::MouseButtonRelease, Position() + QPointF(10, 10), Qt::LeftButton, Qt::NoButton);
  // Taller than the viewport one step in: draggable again.
  Wheel({500, 270}, 120);
  EXPECT_GT(Shown().height(), kViewportHeight);
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::OpenHandCursor);
  // A picture smaller than the viewport comes at 1:1 and cannot be dragged.
  Open(files.Bmp(QStringLiteral("small.bmp"), 300, 200));
  EXPECT_EQ(form->Pic->cursor().shape(), Qt::ArrowCursor);
}

// --- What is drawn -------------------------------------------------------------------------------

// Pic's surface scaled the way the view scales it, in the backing store's format.
QImage ExpectedView(const forms::PictureBox& pic) {
  const auto surface = platform::SelectedSurface(pic.hDC());
  const QImage source(surface->bits, surface->width, surface->height, surface->stride,
                      QImage::Format_BGR888);
  return source
      .scaled(int(pic.ScaleWidth()), int(pic.ScaleHeight()), Qt::IgnoreAspectRatio,
              Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_RGB32);
}

TEST_F(View, FitViewIsScaledOnceAndMadeAgainWhenTheShownPictureChanges) {
  OpenPicture(1600, 1200);
  const std::vector<std::uint8_t> loaded = BufferBytes();
  Key(Qt::Key_F);
  const QImage before = form->Pic->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(before, ExpectedView(*form->Pic));
  const std::int64_t scalings = form->Pic->Scalings();
  EXPECT_GE(scalings, 1);
  for (int i = 0; i < 3; ++i) form->Pic->grab();
  form->repaint();
  EXPECT_EQ(form->Pic->Scalings(), scalings) << "repaints at the same zoom must not scale again";

  // An enhancement draws the new buffer on Pic and refreshes it: the fit view shows it.
  form->Iter->SetValue(1);
  form->CmdMSRCR->click();
  ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
  ASSERT_NE(BufferBytes(), loaded);
  EXPECT_TRUE(view->IsFit());
  const QImage after = form->Pic->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_NE(after, before);
  EXPECT_EQ(after, ExpectedView(*form->Pic));
  EXPECT_GT(form->Pic->Scalings(), scalings);

  // A reset brings back the picture of the same size: the view stays fitted and shows it.
  form->CmdReset->click();
  EXPECT_TRUE(view->IsFit());
  EXPECT_EQ(form->Pic->grab().toImage().convertToFormat(QImage::Format_RGB32), before);
  EXPECT_EQ(BufferBytes(), loaded);
}

TEST_F(View, APictureOfAnotherSizeComesAt1To1CentredAsAlways) {
  OpenPicture(2400, 1600);
  Key(Qt::Key_F);
  ASSERT_NE(view->Zoom(), 1.0);
  Open(files.Bmp(QStringLiteral("other.bmp"), 1483, 741));
  EXPECT_EQ(view->Zoom(), 1.0);
  EXPECT_FALSE(view->IsFit());
  EXPECT_EQ(Shown(), QSizeF(1483, 741));
  EXPECT_EQ(Position(), QPointF(-200, -100));
  EXPECT_TRUE(view->ActualSizeAction()->isChecked());
  // F fits the new picture, and F again comes back to its own 1:1 position.
  Key(Qt::Key_F);
  EXPECT_TRUE(view->IsFit());
  Key(Qt::Key_F);
  EXPECT_EQ(Position(), QPointF(-200, -100));
}

TEST_F(View, HighZoomScalesOnlyAroundTheVisiblePart) {
  OpenPicture(4000, 3000);
  view->ZoomTo(4, {kViewportWidth / 2, kViewportHeight / 2});
  ASSERT_EQ(Shown(), QSizeF(16000, 12000));
  form->grab();
  const QRect area = form->Pic->ScaledArea();
  ASSERT_FALSE(area.isEmpty());
  // The visible part is covered, and the copy is a few viewports, not the 192 MP picture.
  const QRect visible(QPoint(int(-form->Pic->Left()), int(-form->Pic->Top())),
                      QSize(int(kViewportWidth), int(kViewportHeight)));
  EXPECT_TRUE(area.contains(visible));
  EXPECT_LT(std::int64_t(area.width()) * area.height(), 8 * std::int64_t(1083) * 541);
  // A small pan stays inside the copy and scales nothing; a long one scales the new part once.
  const std::int64_t scalings = form->Pic->Scalings();
  QPointF pointer(500, 300);
  Mouse(QEvent::MouseButtonPress, pointer, Qt::LeftButton, Qt::LeftButton);
  Mouse(QEvent::MouseMove, pointer + QPointF(100, 50), Qt::NoButton, Qt::LeftButton);
  form->grab();
  EXPECT_EQ(form->Pic->Scalings(), scalings);
  Mouse(QEvent::MouseMove, pointer + QPointF(2100, 1050), Qt::NoButton, Qt::LeftButton);
  form->grab();
  EXPECT_EQ(form->Pic->Scalings(), scalings + 1);
  EXPECT_TRUE(form->Pic->ScaledArea().contains(
      QRect(QPoint(int(-form->Pic->Left()), int(-form->Pic->Top())),
            QSize(int(kViewportWidth), int(kViewportHeight)))));
}

}  // namespace
}  // namespace testing_ui

namespace {

// A smooth gradient with a fine ripple, in the surface's 24-bit layout.
QImage Gradient(int width, int height) {
  QImage image(width, height, QImage::Format_BGR888);
  for (int y = 0; y < height; ++y) {
    uchar* row = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = static_cast<uchar>(40 + 150 * x / width + (x + y) % 3);
      row[3 * x + 1] = static_cast<uchar>(30 + 180 * y / height);
      row[3 * x + 2] = static_cast<uchar>(200 - 150 * (x + y) / (width + height) + x % 2);
    }
  }
  return image;
}

int LargestDifference(const QImage& a, const QImage& b) {
  int largest = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      largest = std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q))});
    }
  }
  return largest;
}

// A very large part fitted small is reduced by block means before Qt scales it; what is drawn
// stays what Qt's smooth scaling of the whole gives, to within a step or two of each channel.
TEST(ScaledPicture, VeryLargePartFittedSmallMatchesQtScalingOfTheWhole) {
  const QImage source = Gradient(6001, 3001);  // 18 MP: above the direct budget
  ASSERT_GT(std::int64_t(source.width()) * source.height(), forms::ScaledPicture::kDirectBudget);
  const QSize display(641, 321);  // a reduction by 4 first, then Qt's from 1501 x 751
  forms::ScaledPicture scaled;
  QImage drawn(display, QImage::Format_RGB32);
  drawn.fill(Qt::black);
  {
    QPainter painter(&drawn);
    scaled.Draw(painter, {0, 0}, source, display, QRect(QPoint(0, 0), display));
  }
  EXPECT_EQ(scaled.Covered(), QRect(QPoint(0, 0), display));
  const QImage expected = source.convertToFormat(QImage::Format_RGB32)
                              .scaled(display, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  EXPECT_LE(LargestDifference(drawn, expected), 2);
}

}  // namespace
