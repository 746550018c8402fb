#include "ui/forms/picture_box_scaled.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

namespace forms {

namespace {

// The source pixels [first, last) of an axis that feed the displayed pixels [from, to), with one
// pixel more on each side for the filter, within [0, sourceSize).
void SourceSpan(int from, int to, int sourceSize, int displaySize, int& first, int& last) {
  const double scale = static_cast<double>(sourceSize) / displaySize;
  first = std::max(0, static_cast<int>(std::floor(from * scale)) - 1);
  last = std::min(sourceSize, static_cast<int>(std::ceil(to * scale)) + 1);
}

// Where source pixel `index` starts on the displayed axis.
int DisplayedAt(int index, int sourceSize, int displaySize) {
  return static_cast<int>(std::lround(static_cast<double>(index) * displaySize / sourceSize));
}

// The part [x0, x1) x [y0, y1) of `source` as 32-bit pixels, the format Qt's smooth scaling works
// in (it would convert to it anyway), read through an image over the same bytes without a copy.
QImage Rgb32Part(const QImage& source, int x0, int y0, int x1, int y1) {
  const QImage part(source.constBits() + static_cast<qsizetype>(y0) * source.bytesPerLine() +
                        static_cast<qsizetype>(x0) * (source.depth() / 8),
                    x1 - x0, y1 - y0, source.bytesPerLine(), source.format());
  return part.convertToFormat(QImage::Format_RGB32);
}

}  // namespace

void ScaledPicture::Draw(QPainter& painter, QPoint origin, const QImage& source, QSize display,
                         QRect visible) {
  if (source.isNull() || display.isEmpty()) return;
  visible &= QRect(QPoint(0, 0), display);
  if (visible.isEmpty()) return;
  if (!valid_ || display_ != display || !covered_.contains(visible)) Scale(source, display, visible);
  if (!valid_) return;
  painter.drawImage(origin + covered_.topLeft(), image_);
}

void ScaledPicture::Scale(const QImage& source, QSize display, QRect visible) {
  Invalidate();
  QRect wanted(QPoint(0, 0), display);
  if (static_cast<std::int64_t>(display.width()) * display.height() > kWholeBudget) {
    // Only the part on screen and a margin of half its size (at least 256 pixels) around it.
    const int mx = std::max(256, visible.width() / 2);
    const int my = std::max(256, visible.height() / 2);
    wanted = visible.adjusted(-mx, -my, mx, my) & wanted;
  }

  int x0, x1, y0, y1;
  SourceSpan(wanted.left(), wanted.right() + 1, source.width(), display.width(), x0, x1);
  SourceSpan(wanted.top(), wanted.bottom() + 1, source.height(), display.height(), y0, y1);
  const QRect covered(QPoint(DisplayedAt(x0, source.width(), display.width()),
                             DisplayedAt(y0, source.height(), display.height())),
                      QPoint(DisplayedAt(x1, source.width(), display.width()) - 1,
                             DisplayedAt(y1, source.height(), display.height()) - 1));
  if (covered.isEmpty()) return;

  const QImage part = Rgb32Part(source, x0, y0, x1, y1);
  if (part.isNull()) return;  // out of memory: nothing is drawn rather than a wrong picture
  image_ = part.scaled(covered.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (image_.isNull()) return;  // out of memory: nothing is drawn rather than a wrong picture
  covered_ = covered;
  display_ = display;
  valid_ = true;
  ++scalings_;
}

}  // namespace forms
