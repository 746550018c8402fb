/*
 * Keeps the screen's twips per pixel in two atomics, one per axis, which start at the default and
 * are read independently. SetTwipsPerPixel checks both values before storing either, so a refused
 * pair changes neither axis.
 */
#include "platform/screen_metrics.h"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform {

namespace {

std::atomic<float> horizontalTwips{kDefaultTwipsPerPixel};
std::atomic<float> verticalTwips{kDefaultTwipsPerPixel};

bool IsUsable(float twips) { return std::isfinite(twips) && twips > 0.0f; }

}  // namespace

float TwipsPerPixelX() { return horizontalTwips.load(std::memory_order_relaxed); }

float TwipsPerPixelY() { return verticalTwips.load(std::memory_order_relaxed); }

void SetTwipsPerPixel(float horizontal, float vertical) {
  if (!IsUsable(horizontal) || !IsUsable(vertical)) {
    throw std::invalid_argument("twips per pixel must be positive and finite (given " +
                                std::to_string(horizontal) + " horizontally, " +
                                std::to_string(vertical) + " vertically)");
  }
  // These are two separate relaxed stores, so a concurrent reader may see the new horizontal value
  // together with the old vertical one.
  horizontalTwips.store(horizontal, std::memory_order_relaxed);
  verticalTwips.store(vertical, std::memory_order_relaxed);
}

}  // namespace platform
