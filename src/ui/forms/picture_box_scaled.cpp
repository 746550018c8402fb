#include "ui/forms/picture_box_scaled.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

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

// The same part reduced by `k` on each axis, each pixel the mean of its k x k block (the blocks of
// the last column and row may be narrower), from 24-bit blue-green-red rows. For a part far larger
// than its display, so that the 32-bit copy Qt's scaling needs is k * k times smaller.
QImage ReducedRgb32Part(const QImage& source, int x0, int y0, int x1, int y1, int k) {
  const int width = (x1 - x0 + k - 1) / k;
  const int height = (y1 - y0 + k - 1) / k;
  QImage reduced(width, height, QImage::Format_RGB32);
  if (reduced.isNull()) return reduced;
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(width) * 3);
  for (int ry = 0; ry < height; ++ry) {
    std::fill(sums.begin(), sums.end(), std::uint64_t{0});
    const int top = y0 + ry * k;
    const int rows = std::min(k, y1 - top);
    for (int y = top; y < top + rows; ++y) {
      const uchar* pixel = source.constScanLine(y) + 3 * static_cast<qsizetype>(x0);
      for (int x = 0; x < x1 - x0; ++x, pixel += 3) {
        std::uint64_t* sum = &sums[3 * static_cast<std::size_t>(x / k)];
        sum[0] += pixel[0];
        sum[1] += pixel[1];
        sum[2] += pixel[2];
      }
    }
    auto* out = reinterpret_cast<quint32*>(reduced.scanLine(ry));
    for (int rx = 0; rx < width; ++rx) {
      const std::uint64_t count =
          static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(std::min(k, x1 - x0 - rx * k));
      const std::uint64_t* sum = &sums[3 * static_cast<std::size_t>(rx)];
      const auto mean = [count](std::uint64_t total) {
        return static_cast<quint32>((total + count / 2) / count);
      };
      out[rx] = 0xFF000000u | (mean(sum[2]) << 16) | (mean(sum[1]) << 8) | mean(sum[0]);
    }
  }
  return reduced;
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

  // A part of more than kDirectBudget pixels shown at less than half its size (a very large
  // picture fitted) is first reduced by whole blocks, down to no less than twice its displayed
  // size, so the 32-bit copy stays small; Qt's smooth scaling then does the rest as usual.
  const std::int64_t partPixels = static_cast<std::int64_t>(x1 - x0) * (y1 - y0);
  const int k = std::max(1, static_cast<int>(std::floor(std::min(
                                static_cast<double>(x1 - x0) / (2.0 * covered.width()),
                                static_cast<double>(y1 - y0) / (2.0 * covered.height())))));
  const QImage part = partPixels > kDirectBudget && k > 1 &&
                              source.format() == QImage::Format_BGR888
                          ? ReducedRgb32Part(source, x0, y0, x1, y1, k)
                          : Rgb32Part(source, x0, y0, x1, y1);
  if (part.isNull()) return;  // out of memory: nothing is drawn rather than a wrong picture
  image_ = part.scaled(covered.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (image_.isNull()) return;  // out of memory: nothing is drawn rather than a wrong picture
  covered_ = covered;
  display_ = display;
  valid_ = true;
  ++scalings_;
}

}  // namespace forms
