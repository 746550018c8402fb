/*
 * Pure functions of sizes and scales with no widget state. The view controller bounds a zoom with
 * FitZoom and RangeFor, picks it with SteppedZoom, then lays it out with DisplaySize and
 * AnchoredPosition, which places each axis through PlaceAxis.
 */
#include "ui/view_geometry.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/checked_narrowing.h"

namespace ui::view {

namespace {

constexpr double kStep = 1.25;
constexpr double kMaxZoom = 4.0;

// Zoom 1 returns the side unrounded; otherwise the product goes through ToInt32, and the floor of
// 1 keeps a tiny zoom visible (3 pixels at 0.1 give 1).
int DisplaySide(int side, double zoom, const char* axis) {
  if (zoom == 1.0) return side;
  const std::int32_t shown = retinex::ToInt32(static_cast<double>(side) * zoom, [axis] {
    return std::string("the displayed picture's ") + axis;
  });
  return std::max<std::int32_t>(shown, 1);
}

}  // namespace

double FitZoom(QSize picture, QSizeF viewport) {
  if (picture.isEmpty() || viewport.isEmpty()) return 0;
  // The tighter ratio wins: 2000x1000 in 1000x800 gives min(0.5, 0.8) = 0.5.
  return std::min(viewport.width() / picture.width(), viewport.height() / picture.height());
}

QSize DisplaySize(QSize picture, double zoom) {
  return QSize(DisplaySide(picture.width(), zoom, "width"),
               DisplaySide(picture.height(), zoom, "height"));
}

float PlaceAxis(double wanted, double display, double viewport) {
  // Example: display 1500, viewport 1000, wanted 100 clamps into [-500, 0], giving 0.
  if (display <= viewport) return static_cast<float>((viewport - display) / 2);
  return static_cast<float>(std::clamp(wanted, viewport - display, 0.0));
}

QPointF AnchoredPosition(QPointF oldPosition, QSizeF oldDisplay, QSizeF newDisplay, QPointF anchor,
                         QSizeF viewport) {
  // The picture point under the anchor, as a fraction of the displayed picture, stays there.
  const double fx = (anchor.x() - oldPosition.x()) / oldDisplay.width();
  const double fy = (anchor.y() - oldPosition.y()) / oldDisplay.height();
  // Example: anchor 500, old position -100, old width 2000 give fx = 0.3; a new width of 2500
  // gives x = 500 - 750 = -250.
  const double x = anchor.x() - fx * newDisplay.width();
  const double y = anchor.y() - fy * newDisplay.height();
  return QPointF(PlaceAxis(x, newDisplay.width(), viewport.width()),
                 PlaceAxis(y, newDisplay.height(), viewport.height()));
}

ZoomRange RangeFor(QSize picture, double fit, int maxSide) {
  // Fit 0.5 gives [0.5, 4]; fit 6 gives [1, 6].
  ZoomRange range{std::min(fit, 1.0), std::max(fit, kMaxZoom)};
  const int longest = std::max(picture.width(), picture.height());
  if (longest > 0) {
    // Held at 1 or more, so 1:1 stays reachable: maxSide 20000 and longest side 10000 cap high at
    // 2.
    range.high = std::max(1.0, std::min(range.high, static_cast<double>(maxSide) / longest));
  }
  // A fit of 0 would give low 0, so 1 is used instead.
  if (range.low <= 0) range.low = 1.0;
  return range;
}

double SteppedZoom(double zoom, int steps, double fit, ZoomRange range) {
  double z = zoom;
  for (; steps > 0; --steps) {
    double next = z * kStep;
    // A step from 0.9 would reach 1.125 but stops at 1.
    for (double stop : {1.0, fit}) {
      if (z < stop && next > stop) next = stop;
    }
    z = std::min(next, range.high);
  }
  for (; steps < 0; ++steps) {
    double next = z / kStep;
    for (double stop : {1.0, fit}) {
      if (z > stop && next < stop) next = stop;
    }
    z = std::max(next, range.low);
  }
  return z;
}

}  // namespace ui::view
