#pragma once
// What a picture box shows at a display scale other than 1:1: the source pixels scaled with Qt's
// smooth scaling, kept between repaints so that a repaint only copies pixels. The scaled pixels
// are made again only when the scale, the source or the part on screen calls for it.
//
// A displayed picture of up to kWholeBudget pixels is scaled whole, so panning never scales again.
// A larger one (a zoom above 1:1 on a large picture) is scaled only around the part on screen,
// with a margin, so memory stays near a few viewports whatever the zoom; panning past the margin
// scales the new part once. A source part larger than kDirectBudget shown at less than half its
// size is reduced by block means before Qt scales it, so a very large picture fitted needs no
// 32-bit copy of itself.
#include <cstdint>

#include <QImage>
#include <QRect>
#include <QSize>

class QPainter;

namespace forms {

class ScaledPicture {
 public:
  static constexpr std::int64_t kWholeBudget = 8 * 1024 * 1024;
  // Source parts up to this many pixels go to Qt's smooth scaling whole; a larger one shown at less
  // than half its size is first reduced by block means, so its 32-bit copy stays small.
  static constexpr std::int64_t kDirectBudget = 16 * 1024 * 1024;

  // Forgets the scaled pixels: the next Draw scales again.
  void Invalidate() { valid_ = false; image_ = QImage(); }

  // Draws `source` scaled to `display` pixels with its top-left corner at `origin`, at least the
  // part `visible` (in displayed pixels, from the displayed picture's top-left corner).
  void Draw(QPainter& painter, QPoint origin, const QImage& source, QSize display, QRect visible);

  // How many times the pixels were scaled, for the tests and the measurements.
  std::int64_t Scalings() const { return scalings_; }
  // The displayed pixels the scaled copy covers now (empty when none is held).
  QRect Covered() const { return valid_ ? covered_ : QRect(); }

 private:
  void Scale(const QImage& source, QSize display, QRect visible);

  QImage image_;
  QRect covered_;
  QSize display_;
  bool valid_ = false;
  std::int64_t scalings_ = 0;
};

}  // namespace forms
