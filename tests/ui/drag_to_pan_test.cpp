// Drag-to-pan over the window's Pic, driven by mouse events as the platform delivers them.
#include <cctype>
#include <ostream>
#include <string>

#include <QCoreApplication>
#include <QMouseEvent>

#include "window_fixture.h"

namespace testing_ui {
namespace {

// The viewport's inner size in these cases is 1083 x 541 pixels (checked by the start-up test).
struct Drag {
  QPointF by;  // the pointer's motion, in Container's pixels
  Qt::MouseButtons held = Qt::LeftButton;
  Qt::KeyboardModifiers modifiers = {};
};

struct PanCase {
  const char* name;
  QSize picture;  // empty: the sample, as the window starts
  Qt::MouseButton press = Qt::LeftButton;  // NoButton: no press before the moves
  Qt::MouseButtons alsoPressed = {};       // buttons pressed after the first one
  Qt::KeyboardModifiers pressModifiers = {};
  std::vector<Drag> drags;
  float startLeft, startTop;  // after centring
  float endLeft, endTop;
};

void PrintTo(const PanCase& c, std::ostream* out) { *out << c.name; }

const PanCase kCases[] = {
    {"the sample never moves", {}, Qt::LeftButton, {}, {},
     {{{-50, -30}}, {{400, 200}}, {{-900, -600}}}, 243, 76.5f, 243, 76.5f},
    {"wider only: moves sideways only", {1483, 300}, Qt::LeftButton, {}, {},
     {{{30, 40}}, {{-20, -60}}}, -200, 120.5f, -190, 120.5f},
    {"taller only: moves up and down only", {600, 741}, Qt::LeftButton, {}, {},
     {{{50, -20}}, {{-30, 10}}}, 241.5f, -100, 241.5f, -110},
    {"larger both ways: one event moves both", {1483, 741}, Qt::LeftButton, {}, {},
     {{{30, 40}}}, -200, -100, -170, -60},
    {"past the left and top edges: held at 0", {1483, 741}, Qt::LeftButton, {}, {},
     {{{250, 150}}}, -200, -100, 0, 0},
    {"past the right and bottom limits: refused whole", {1483, 741}, Qt::LeftButton, {}, {},
     {{{-250, -150}}}, -200, -100, -200, -100},
    {"a slow drag reaches the right and bottom limits exactly", {1483, 741}, Qt::LeftButton, {},
     {}, {{{-100, -50}}, {{-100, -50}}, {{-1, -1}}}, -200, -100, -400, -200},
    {"half-pixel start: a whole-pixel step past the limit is refused", {1484, 742},
     Qt::LeftButton, {}, {}, {{{-200, -100}}, {{-1, -1}}}, -200.5f, -100.5f, -400.5f, -200.5f},
    {"exactly as wide as the viewport: right held at 0, left refused", {1083, 300},
     Qt::LeftButton, {}, {}, {{{10, 0}}, {{-20, 0}}}, 0, 120.5f, 0, 120.5f},
    {"right button alone (2) moves nothing", {1483, 741}, Qt::RightButton, {}, {},
     {{{30, 40}, Qt::RightButton}}, -200, -100, -200, -100},
    {"left and right together (3) move nothing", {1483, 741}, Qt::LeftButton, Qt::RightButton,
     {}, {{{30, 40}, Qt::LeftButton | Qt::RightButton}}, -200, -100, -200, -100},
    {"middle with left (5) moves nothing", {1483, 741}, Qt::LeftButton, Qt::MiddleButton, {},
     {{{30, 40}, Qt::LeftButton | Qt::MiddleButton}}, -200, -100, -200, -100},
    {"shift keys make no difference", {1483, 741}, Qt::LeftButton, {},
     Qt::ShiftModifier | Qt::ControlModifier,
     {{{30, 40}, Qt::LeftButton, Qt::ShiftModifier | Qt::AltModifier}}, -200, -100, -170, -60},
};

class DragToPan : public WindowTest, public ::testing::WithParamInterface<PanCase> {
 protected:
  // Sends a mouse event to Pic at a point given in Container's inner pixels, as the platform
  // would: relative to where Pic stands on the grid at that moment.
  void Send(QEvent::Type type, QPointF inContainer, Qt::MouseButton button,
            Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    const QPointF local = inContainer - QPointF(form->Pic->pos());
    QMouseEvent event(type, local, form->Pic->mapToGlobal(local), button, buttons, modifiers);
    QCoreApplication::sendEvent(form->Pic, &event);
  }
};

TEST_P(DragToPan, FollowsThePointerWithinTheLimits) {
  const PanCase& c = GetParam();
  if (!c.picture.isEmpty()) {
    Open(files.Bmp(QStringLiteral("big.bmp"), c.picture.width(), c.picture.height()));
    ASSERT_TRUE(errors.empty()) << errors.front().text.toStdString();
  }
  ASSERT_EQ(form->Pic->Left(), c.startLeft);
  ASSERT_EQ(form->Pic->Top(), c.startTop);

  QPointF pointer = QPointF(form->Pic->pos()) + QPointF(37, 23);
  Qt::MouseButtons held = c.press;
  if (c.press != Qt::NoButton) {
    Send(QEvent::MouseButtonPress, pointer, c.press, held, c.pressModifiers);
  }
  if (c.alsoPressed) {
    held |= c.alsoPressed;
    Send(QEvent::MouseButtonPress, pointer, static_cast<Qt::MouseButton>(c.alsoPressed.toInt()),
         held, c.pressModifiers);
  }
  for (const Drag& drag : c.drags) {
    pointer += drag.by;
    Send(QEvent::MouseMove, pointer, Qt::NoButton, drag.held, drag.modifiers);
  }
  EXPECT_EQ(form->Pic->Left(), c.endLeft);
  EXPECT_EQ(form->Pic->Top(), c.endTop);
  EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DragToPan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PanCase>& info) {
                           // The case's number and its first words in CamelCase, short enough
                           // for one line of the test runner's report.
                           std::string name = "c" + std::to_string(info.index) + "_";
                           bool wordStart = true;
                           for (const char* p = info.param.name; *p != '\0' && name.size() < 32;
                                ++p) {
                             const unsigned char c = static_cast<unsigned char>(*p);
                             if (!std::isalnum(c)) {
                               wordStart = true;
                               continue;
                             }
                             name += wordStart ? static_cast<char>(std::toupper(c)) : *p;
                             wordStart = false;
                           }
                           return name;
                         });

class DragToPanStart : public DragToPan {};

TEST_F(DragToPanStart, MoveBeforeAnyPressUsesThePressPointZero) {
  Open(files.Bmp(QStringLiteral("wide.bmp"), 1483, 300));
  ASSERT_EQ(form->Pic->Left(), -200.0f);
  // A left-button move at Pic's (10, 5) with no press recorded: the grab point is (0, 0).
  const QPointF local(10, 5);
  QMouseEvent event(QEvent::MouseMove, local, form->Pic->mapToGlobal(local), Qt::NoButton,
                    Qt::LeftButton, {});
  QCoreApplication::sendEvent(form->Pic, &event);
  EXPECT_EQ(form->Pic->Left(), -190.0f);
  EXPECT_EQ(form->Pic->Top(), 120.5f);
}

TEST_F(DragToPanStart, PressesKeepTheirPointBetweenDrags) {
  Open(files.Bmp(QStringLiteral("wide.bmp"), 1483, 300));
  QPointF pointer = QPointF(form->Pic->pos()) + QPointF(100, 50);
  Send(QEvent::MouseButtonPress, pointer, Qt::LeftButton, Qt::LeftButton, {});
  pointer += QPointF(20, 0);
  Send(QEvent::MouseMove, pointer, Qt::NoButton, Qt::LeftButton, {});
  EXPECT_EQ(form->Pic->Left(), -180.0f);
  Send(QEvent::MouseButtonRelease, pointer, Qt::LeftButton, Qt::NoButton, {});
  // A right press records nothing: the next left drag still measures from the left press point.
  Send(QEvent::MouseButtonPress, pointer + QPointF(300, 0), Qt::RightButton, Qt::RightButton, {});
  Send(QEvent::MouseButtonRelease, pointer + QPointF(300, 0), Qt::RightButton, Qt::NoButton, {});
  Send(QEvent::MouseMove, pointer + QPointF(-15, 0), Qt::NoButton, Qt::LeftButton, {});
  EXPECT_EQ(form->Pic->Left(), -195.0f);
}

}  // namespace
}  // namespace testing_ui
