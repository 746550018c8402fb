#pragma once
// The geometry of the picture view at a display scale: the scale that fits a picture into the
// viewport, the displayed size at a scale, where the picture may stand, and the zoom steps.
//
// Positions are the picture's top-left corner in the viewport's inner pixels, as Pic's Left and
// Top are. The rules are those of drag-to-pan at 1:1, applied to the displayed size: on an axis
// where the displayed picture is no larger than the viewport it stands centred and never moves;
// on an axis where it is larger it keeps the viewport covered (its left edge at or left of the
// viewport's, its right edge at or right of the viewport's).
#include <QPointF>
#include <QSize>
#include <QSizeF>

namespace ui::view {

// The largest display scale at which the whole picture fits the viewport. 0 for an empty picture
// or viewport.
double FitZoom(QSize picture, QSizeF viewport);

// The displayed size of `picture` at `zoom`, each side rounded to the nearest pixel and at least 1.
// At zoom 1 it is the picture's size. Throws retinex::OverflowError for a side beyond 32 bits.
QSize DisplaySize(QSize picture, double zoom);

// Where a displayed extent may stand on one axis: centred when it is no larger than the viewport,
// otherwise `wanted` kept within [viewport - display, 0].
float PlaceAxis(double wanted, double display, double viewport);

// The position that keeps the picture point under `anchor` (viewport pixels) in place when the
// displayed size changes from `oldDisplay` (standing at `oldPosition`) to `newDisplay`, then
// placed within the limits above.
QPointF AnchoredPosition(QPointF oldPosition, QSizeF oldDisplay, QSizeF newDisplay, QPointF anchor,
                         QSizeF viewport);

// The zoom range for a picture whose fit scale is `fit`: from the smaller of fit and 1:1 to the
// larger of fit and 400 %, and never so large that a displayed side would pass `maxSide` pixels.
struct ZoomRange {
  double low;
  double high;
};
ZoomRange RangeFor(QSize picture, double fit, int maxSide);

// The zoom `steps` steps (positive: in, negative: out) of 1.25 each from `zoom`, stopping at 1:1
// and at `fit` when a step passes either, and held within `range`.
double SteppedZoom(double zoom, int steps, double fit, ZoomRange range);

}  // namespace ui::view
