#pragma once
// The screen's twips per pixel (1440 twips to the inch), per axis: 15 at 96 dots per inch. The
// window sets the real screen's values at start-up; tests may set any positive values.

namespace platform {

float TwipsPerPixelX();
float TwipsPerPixelY();
// Both values must be positive and finite; anything else is refused with std::invalid_argument.
void SetTwipsPerPixel(float horizontal, float vertical);

inline constexpr float kDefaultTwipsPerPixel = 15.0f;

}  // namespace platform
