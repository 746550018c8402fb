#include "ui/forms/hscroll_bar.h"

#include <QKeyEvent>

namespace forms {

HScrollBar::HScrollBar(QWidget* parent) : QScrollBar(Qt::Horizontal, parent) {
  // Without tracking, dragging the thumb moves only its position (Scroll); the value follows when
  // the thumb is let go (Change).
  setTracking(false);
  // It takes the focus by Tab or a click, and its arrow keys then step the value.
  setFocusPolicy(Qt::StrongFocus);
  connect(this, &QAbstractSlider::valueChanged, this, [this] { emit Change(); });
  connect(this, &QAbstractSlider::sliderMoved, this, [this] { emit Scroll(); });
}

void HScrollBar::SetRange(std::int16_t min, std::int16_t max, std::int16_t smallChange,
                          std::int16_t largeChange) {
  setRange(min, max);
  setSingleStep(smallChange);
  setPageStep(largeChange);
}

// Qt 6's scroll bar has its controls inverted, so that the wheel scrolls the usual way; the
// slider's key handling then turns Left and Right round as well (Left raised the value). Up, Down,
// Page Up, Page Down, Home, End and the wheel already move the way they point.
void HScrollBar::keyPressEvent(QKeyEvent* event) {
  const bool left = event->key() == Qt::Key_Left;
  const bool right = event->key() == Qt::Key_Right;
  if ((left || right) && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    const bool lower = left != isRightToLeft();
    triggerAction(lower ? SliderSingleStepSub : SliderSingleStepAdd);
    event->accept();
    return;
  }
  QScrollBar::keyPressEvent(event);
}

}  // namespace forms
