#include "platform/std_picture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/checked_narrowing.h"
#include "platform/drawing.h"
#include "platform/screen_metrics.h"

namespace platform {

namespace {

// One source pixel (column or row) and its share in a destination pixel.
struct Tap {
  std::int32_t source;
  float weight;
};

// How one axis of the destination rectangle is filled from one axis of the picture. Destination
// offsets are counted from the rectangle's edge (0 .. cx-1); only the offsets in [first, last) are
// both visible on the surface and fed by some picture pixel. Offset first + k takes the taps
// taps[tapStart[k] .. tapStart[k+1]), whose weights add up to 1.
struct AxisPlan {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::vector<std::size_t> tapStart;
  std::vector<Tap> taps;
  // True when destination offset d takes exactly source pixel identitySource + (d - first).
  bool identity = false;
  std::int64_t identitySource = 0;
  // The picture pixels any tap reads: [sourceLow, sourceHigh).
  std::int32_t sourceLow = 0;
  std::int32_t sourceHigh = 0;

  bool Empty() const { return first >= last; }
};

// The plan of an axis whose destination pixel d takes exactly picture pixel offset + d.
//   visibleLow, visibleHigh: the destination offsets that lie on the surface.
//   pixels: the picture's pixel count on this axis (positive).
AxisPlan PlanIdentity(std::int64_t visibleLow, std::int64_t visibleHigh, std::int32_t pixels,
                      std::int64_t offset) {
  AxisPlan plan;
  plan.first = std::max(visibleLow, -offset);
  plan.last = std::min(visibleHigh, static_cast<std::int64_t>(pixels) - offset);
  if (plan.first >= plan.last) return AxisPlan{};
  plan.identity = true;
  plan.identitySource = offset + plan.first;
  plan.sourceLow = static_cast<std::int32_t>(plan.identitySource);
  plan.sourceHigh = static_cast<std::int32_t>(offset + plan.last);
  for (std::int64_t d = plan.first; d < plan.last; ++d) {
    plan.tapStart.push_back(plan.taps.size());
    plan.taps.push_back({static_cast<std::int32_t>(offset + d), 1.0f});
  }
  plan.tapStart.push_back(plan.taps.size());
  return plan;
}

// The plan of a scaled axis: destination edge k (0 .. the rectangle's size) sits at picture
// coordinate start + step * k (step may be negative: a mirrored axis). Shrinking axes are area
// averaged, growing ones bilinearly interpolated.
AxisPlan PlanScaled(std::int64_t visibleLow, std::int64_t visibleHigh, std::int32_t pixels,
                    double start, double step) {
  AxisPlan plan;
  if (visibleLow >= visibleHigh || !std::isfinite(start) || !std::isfinite(step)) return plan;
  const double n = static_cast<double>(pixels);
  const bool shrinking = std::fabs(step) > 1.0;  // more than one picture pixel per pixel

  bool started = false;
  for (std::int64_t d = visibleLow; d < visibleHigh; ++d) {
    double a = start + step * static_cast<double>(d);
    double b = start + step * static_cast<double>(d + 1);
    if (a > b) std::swap(a, b);
    const double low = std::max(a, 0.0);
    const double high = std::min(b, n);
    if (!(low < high)) {
      // The mapping is monotonic, so the fed offsets are contiguous: once past them, stop.
      if (started) break;
      continue;
    }
    if (!started) {
      plan.first = d;
      started = true;
    }
    plan.last = d + 1;
    plan.tapStart.push_back(plan.taps.size());
    const std::size_t tapsBefore = plan.taps.size();
    if (shrinking) {
      // Area averaging: every picture pixel the destination pixel covers, weighted by the overlap.
      const auto iLow = static_cast<std::int32_t>(std::floor(low));
      const auto iHigh = std::min(static_cast<std::int32_t>(std::ceil(high)), pixels);
      const double span = high - low;
      for (std::int32_t i = iLow; i < iHigh; ++i) {
        const double overlap = std::min(high, i + 1.0) - std::max(low, static_cast<double>(i));
        if (overlap > 0.0) plan.taps.push_back({i, static_cast<float>(overlap / span)});
      }
    } else {
      // Bilinear: the two picture pixels around the destination pixel's centre.
      double t = (low + high) / 2.0 - 0.5;
      t = std::clamp(t, 0.0, n - 1.0);
      const auto i0 = static_cast<std::int32_t>(std::floor(t));
      const double f = t - i0;
      if (f <= 0.0 || i0 + 1 >= pixels) {
        plan.taps.push_back({i0, 1.0f});
      } else {
        plan.taps.push_back({i0, static_cast<float>(1.0 - f)});
        plan.taps.push_back({i0 + 1, static_cast<float>(f)});
      }
    }
    if (plan.taps.size() == tapsBefore) plan.taps.push_back({std::clamp(
        static_cast<std::int32_t>(std::floor(low)), 0, pixels - 1), 1.0f});
  }
  if (!started) return AxisPlan{};
  plan.tapStart.push_back(plan.taps.size());
  plan.sourceLow = pixels;
  plan.sourceHigh = 0;
  for (const Tap& tap : plan.taps) {
    plan.sourceLow = std::min(plan.sourceLow, tap.source);
    plan.sourceHigh = std::max(plan.sourceHigh, tap.source + 1);
  }
  return plan;
}

std::uint8_t ToByte(float value) {
  const float rounded = std::nearbyint(value);
  if (!(rounded > 0.0f)) return 0;  // NaN cannot arise from byte inputs, but stays in range anyway
  if (rounded >= 255.0f) return 255;
  return static_cast<std::uint8_t>(rounded);
}

}  // namespace

namespace {

retinex::ZeroedBlock CopyOf(const std::vector<std::uint8_t>& pixels) {
  retinex::ZeroedBlock block(pixels.size());
  if (!pixels.empty()) std::memcpy(block.data(), pixels.data(), pixels.size());
  return block;
}

}  // namespace

StdPicture::StdPicture(std::int32_t pixelWidth, std::int32_t pixelHeight, std::int32_t stride,
                       std::vector<std::uint8_t> pixels, std::int32_t himetricWidth,
                       std::int32_t himetricHeight)
    : StdPicture(pixelWidth, pixelHeight, stride, CopyOf(pixels), himetricWidth, himetricHeight) {}

StdPicture::StdPicture(std::int32_t pixelWidth, std::int32_t pixelHeight, std::int32_t stride,
                       retinex::ZeroedBlock pixels, std::int32_t himetricWidth,
                       std::int32_t himetricHeight)
    : pixelWidth_(pixelWidth),
      pixelHeight_(pixelHeight),
      stride_(stride),
      pixels_(std::move(pixels)),
      himetricWidth_(himetricWidth),
      himetricHeight_(himetricHeight) {
  if (pixelWidth < 0 || pixelHeight < 0) {
    throw std::invalid_argument("picture size " + std::to_string(pixelWidth) + "x" +
                                std::to_string(pixelHeight) + " is negative");
  }
  if (stride < 0 || static_cast<std::int64_t>(stride) < 3 * static_cast<std::int64_t>(pixelWidth)) {
    throw std::invalid_argument("picture row of " + std::to_string(stride) +
                                " bytes cannot hold " + std::to_string(pixelWidth) + " pixels");
  }
  const std::uint64_t needed = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(pixelHeight);
  if (pixels_.size() < needed) {
    throw std::invalid_argument("picture of " + std::to_string(pixelHeight) + " rows of " +
                                std::to_string(stride) + " bytes has only " +
                                std::to_string(pixels_.size()) + " bytes");
  }
}

void StdPicture::Render(DcHandle hdc, std::int32_t x, std::int32_t y, std::int32_t cx,
                        std::int32_t cy, std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc,
                        std::int32_t cySrc, const void* bounds) const {
  if (bounds != nullptr) {
    throw std::invalid_argument("picture render: a bounds rectangle is not supported (must be null)");
  }
  const std::optional<SurfaceView> surfaceOrNone = SelectedSurface(hdc);
  if (!surfaceOrNone) {
    throw std::runtime_error("picture render: the device context has no bitmap to draw into");
  }
  const SurfaceView& surface = *surfaceOrNone;

  // Nothing to draw: an empty destination or source, or a picture without pixels or size.
  if (cx <= 0 || cy <= 0 || cxSrc == 0 || cySrc == 0 || pixelWidth_ <= 0 || pixelHeight_ <= 0 ||
      himetricWidth_ <= 0 || himetricHeight_ <= 0) {
    return;
  }

  const std::int64_t pw = pixelWidth_;
  const std::int64_t ph = pixelHeight_;
  const std::int64_t hw = himetricWidth_;
  const std::int64_t hh = himetricHeight_;

  const std::int64_t visibleLeft = std::max<std::int64_t>(0, -static_cast<std::int64_t>(x));
  const std::int64_t visibleRight = std::min<std::int64_t>(cx, static_cast<std::int64_t>(surface.width) - x);
  const std::int64_t visibleTop = std::max<std::int64_t>(0, -static_cast<std::int64_t>(y));
  const std::int64_t visibleBottom = std::min<std::int64_t>(cy, static_cast<std::int64_t>(surface.height) - y);
  if (visibleLeft >= visibleRight || visibleTop >= visibleBottom) return;

  // Columns: destination edge k sits at HiMetric xSrc + cxSrc*k/cx, that is at picture column
  // xSrc*pw/hw + k * cxSrc*pw/(hw*cx). Rows: HiMetric grows upwards from the picture's bottom
  // edge while picture rows grow downwards from its top, so edge k sits at picture row
  // (hh - ySrc)*ph/hh + k * (-cySrc)*ph/(hh*cy). When an axis maps one destination pixel onto one
  // picture pixel, starting on a pixel boundary, it is copied exactly; the test is done in
  // integers (every product of two 32-bit values fits 64 bits; hh - ySrc may not fit 32 bits, so
  // that product is checked).
  AxisPlan columns;
  const std::int64_t columnStart = static_cast<std::int64_t>(xSrc) * pw;
  if (static_cast<std::int64_t>(cxSrc) * pw == hw * cx && columnStart % hw == 0) {
    columns = PlanIdentity(visibleLeft, visibleRight, pixelWidth_, columnStart / hw);
  } else {
    columns = PlanScaled(visibleLeft, visibleRight, pixelWidth_,
                         static_cast<double>(columnStart) / static_cast<double>(hw),
                         static_cast<double>(cxSrc) * static_cast<double>(pw) /
                             (static_cast<double>(hw) * static_cast<double>(cx)));
  }
  AxisPlan rows;
  const std::int64_t rowsFromTop = hh - ySrc;  // HiMetric from the picture's top edge
  std::int64_t rowStart = 0;
  if (-static_cast<std::int64_t>(cySrc) * ph == hh * cy &&
      !__builtin_mul_overflow(rowsFromTop, ph, &rowStart) && rowStart % hh == 0) {
    rows = PlanIdentity(visibleTop, visibleBottom, pixelHeight_, rowStart / hh);
  } else {
    rows = PlanScaled(visibleTop, visibleBottom, pixelHeight_,
                      static_cast<double>(rowsFromTop) * static_cast<double>(ph) / static_cast<double>(hh),
                      -static_cast<double>(cySrc) * static_cast<double>(ph) /
                          (static_cast<double>(hh) * static_cast<double>(cy)));
  }
  if (columns.Empty() || rows.Empty()) return;

  const std::uint8_t* const picture = pixels_.data();
  const auto pictureRow = [&](std::int32_t row) {
    return picture + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride_);
  };
  const auto surfaceRow = [&](std::int64_t offset) {
    return surface.Row(static_cast<std::int32_t>(y + offset)) +
           static_cast<std::size_t>(x + columns.first) * 3;
  };

  if (columns.identity && rows.identity) {
    const std::size_t bytes = static_cast<std::size_t>(columns.last - columns.first) * 3;
    for (std::int64_t r = rows.first; r < rows.last; ++r) {
      const auto source = static_cast<std::int32_t>(rows.identitySource + (r - rows.first));
      std::memcpy(surfaceRow(r), pictureRow(source) + static_cast<std::size_t>(columns.identitySource) * 3,
                  bytes);
    }
    return;
  }

  // Separable filtering: the rows feeding one destination row are summed over the picture
  // columns the column plan reads, then each destination pixel sums its column taps.
  const std::int32_t spanLow = columns.sourceLow;
  const auto span = static_cast<std::size_t>(columns.sourceHigh - columns.sourceLow);
  std::vector<float> sums(span * 3);
  for (std::int64_t r = rows.first; r < rows.last; ++r) {
    const std::size_t k = static_cast<std::size_t>(r - rows.first);
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (std::size_t t = rows.tapStart[k]; t < rows.tapStart[k + 1]; ++t) {
      const Tap tap = rows.taps[t];
      const std::uint8_t* source = pictureRow(tap.source) + static_cast<std::size_t>(spanLow) * 3;
      for (std::size_t b = 0; b < span * 3; ++b) sums[b] += tap.weight * source[b];
    }
    std::uint8_t* out = surfaceRow(r);
    for (std::int64_t c = columns.first; c < columns.last; ++c, out += 3) {
      const std::size_t j = static_cast<std::size_t>(c - columns.first);
      float blue = 0.0f, green = 0.0f, red = 0.0f;
      for (std::size_t t = columns.tapStart[j]; t < columns.tapStart[j + 1]; ++t) {
        const Tap tap = columns.taps[t];
        const float* s = sums.data() + static_cast<std::size_t>(tap.source - spanLow) * 3;
        blue += tap.weight * s[0];
        green += tap.weight * s[1];
        red += tap.weight * s[2];
      }
      out[0] = ToByte(blue);
      out[1] = ToByte(green);
      out[2] = ToByte(red);
    }
  }
}

std::int32_t HiMetricFromPixels(std::int32_t pixels, bool horizontal) {
  const double twips = horizontal ? TwipsPerPixelX() : TwipsPerPixelY();
  const double dotsPerInch = 1440.0 / twips;
  return retinex::ToInt32(static_cast<double>(pixels) * 2540.0 / dotsPerInch, [&] {
    return "the HiMetric extent of " + std::to_string(pixels) + " pixels";
  });
}

retinex::ZeroedBlock StdPicture::ReleasePixels() {
  pixelWidth_ = 0;
  pixelHeight_ = 0;
  stride_ = 0;
  himetricWidth_ = 0;
  himetricHeight_ = 0;
  return std::move(pixels_);
}

}  // namespace platform
