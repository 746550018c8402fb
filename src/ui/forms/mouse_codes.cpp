/*
 * Maps Qt's button and modifier flags to the small summed codes that mouse notifications carry.
 */
#include "ui/forms/mouse_codes.h"

namespace forms {

std::int16_t ButtonCode(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton:
      return kLeftButton;
    case Qt::RightButton:
      return kRightButton;
    case Qt::MiddleButton:
      return kMiddleButton;
    // Back, forward and other extra buttons give 0, which PictureBox hands on to QFrame.
    default:
      return 0;
  }
}

std::int16_t ButtonsCode(Qt::MouseButtons buttons) {
  std::int16_t code = 0;
  // Held buttons add up: left and middle held give 1 + 4 = 5.
  if (buttons & Qt::LeftButton) code += kLeftButton;
  if (buttons & Qt::RightButton) code += kRightButton;
  if (buttons & Qt::MiddleButton) code += kMiddleButton;
  return code;
}

std::int16_t ShiftCode(Qt::KeyboardModifiers modifiers) {
  std::int16_t code = 0;
  // Meta and keypad flags are ignored; Ctrl+Alt gives 2 + 4 = 6.
  if (modifiers & Qt::ShiftModifier) code += 1;
  if (modifiers & Qt::ControlModifier) code += 2;
  if (modifiers & Qt::AltModifier) code += 4;
  return code;
}

}  // namespace forms
