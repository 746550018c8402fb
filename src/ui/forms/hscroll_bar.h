#pragma once
// A horizontal scroll bar with two notifications: Change when its value has changed (an arrow, a
// click on the track, a key, a set from code, or the end of a thumb drag), and Scroll at each step
// while the thumb is being dragged. Value is the thumb's position, so it already reads the dragged
// position during Scroll.
#include <cstdint>

#include <QScrollBar>

namespace forms {

class HScrollBar : public QScrollBar {
  Q_OBJECT

 public:
  explicit HScrollBar(QWidget* parent = nullptr);

  // Min and Max, the arrow step (SmallChange) and the track step (LargeChange).
  void SetRange(std::int16_t min, std::int16_t max, std::int16_t smallChange,
                std::int16_t largeChange);
  std::int16_t Value() const { return static_cast<std::int16_t>(sliderPosition()); }
  void SetValue(std::int16_t value) { setValue(value); }

 signals:
  void Change();
  void Scroll();

 protected:
  // Left lowers the value and Right raises it, as the arrows point (mirrored right to left).
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace forms
