// The iteration slider from the keyboard and the wheel: each key moves the value the way it points.
#include <QTest>
#include <QWheelEvent>

#include "window_fixture.h"

namespace testing_ui {
namespace {

// The value is set to from, the key is clicked presses times, and expected is the value that
// should result.
struct KeyCase {
  const char* name;
  Qt::Key key;
  int presses;
  int from;
  int expected;
};

class SliderKeys : public WindowTest {};

TEST_F(SliderKeys, KeysMoveTheValueAsTheyPoint) {
  // The slider runs from 1 to 32. Every key except Home and End moves it by one per press, Up and
  // PageUp downward, and clamps at the ends.
  const KeyCase cases[] = {
      {"Left lowers", Qt::Key_Left, 3, 6, 3},
      {"Right raises", Qt::Key_Right, 3, 3, 6},
      {"Up lowers", Qt::Key_Up, 2, 8, 6},
      {"Down raises", Qt::Key_Down, 2, 8, 10},
      {"PageUp lowers by a track step", Qt::Key_PageUp, 2, 8, 6},
      {"PageDown raises by a track step", Qt::Key_PageDown, 2, 8, 10},
      {"Home goes to the minimum", Qt::Key_Home, 1, 8, 1},
      {"End goes to the maximum", Qt::Key_End, 1, 8, 32},
      {"Left stops at the minimum", Qt::Key_Left, 3, 2, 1},
      {"Right stops at the maximum", Qt::Key_Right, 3, 31, 32},
  };
  forms::HScrollBar& bar = *form->Iter;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is reset for each case, so the cases do not depend on one another.
    bar.SetValue(static_cast<std::int16_t>(c.from));
    for (int i = 0; i < c.presses; ++i) QTest::keyClick(&bar, c.key);
    EXPECT_EQ(bar.Value(), c.expected);
    // The info label at index 1 must follow the value as its decimal text.
    EXPECT_EQ(form->LblInfo(1).Caption(), QString::number(c.expected));
  }
}

void Wheel(QWidget* widget, int angleY) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  // An angle delta of 120 is one notch; the pixel delta is left empty, so only the angle counts.
  QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, angleY), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(widget, &event);
}

TEST_F(SliderKeys, WheelDownRaisesAndWheelUpLowers) {
  forms::HScrollBar& bar = *form->Iter;
  bar.SetValue(8);
  Wheel(&bar, -120);  // one notch towards the user
  const int down = bar.Value();
  bar.SetValue(8);
  Wheel(&bar, 120);
  const int up = bar.Value();
  // Only the direction is checked, not how far one notch moves the value.
  EXPECT_GT(down, 8);
  EXPECT_LT(up, 8);
}

}  // namespace
}  // namespace testing_ui
