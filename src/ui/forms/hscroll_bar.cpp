#include "ui/forms/hscroll_bar.h"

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

}  // namespace forms
