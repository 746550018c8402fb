/*
 * Turns the primary screen's logical density into twips per pixel for the drawing layer, keeping
 * the old values when no usable density is found.
 */
#include "ui/forms/screen_density.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>

#include "platform/screen_metrics.h"

namespace forms {

void AdoptScreenTwipsPerPixel() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const double dpiX = screen->logicalDotsPerInchX();
  const double dpiY = screen->logicalDotsPerInchY();
  // The negated form also turns away NaN, which fails every comparison.
  if (!(dpiX > 0 && dpiY > 0 && std::isfinite(dpiX) && std::isfinite(dpiY))) return;
  // At 96 dots per inch this gives 1440 / 96 = 15 twips per pixel.
  platform::SetTwipsPerPixel(static_cast<float>(1440.0 / dpiX), static_cast<float>(1440.0 / dpiY));
}

}  // namespace forms
