#pragma once
// The button and shift codes that mouse notifications carry: 1 left, 2 right, 4 middle (a move
// gives the sum of the buttons held); 1 Shift, 2 Ctrl, 4 Alt.
#include <cstdint>

#include <Qt>

namespace forms {

inline constexpr std::int16_t kLeftButton = 1;
inline constexpr std::int16_t kRightButton = 2;
inline constexpr std::int16_t kMiddleButton = 4;

// The code of one button; 0 for a button that has none (back, forward, ...).
std::int16_t ButtonCode(Qt::MouseButton button);
// The sum of the codes of the buttons held.
std::int16_t ButtonsCode(Qt::MouseButtons buttons);
std::int16_t ShiftCode(Qt::KeyboardModifiers modifiers);

}  // namespace forms
