#pragma once
// The standard picture object: a decoded picture held as 24-bit pixels, with its physical size in
// HiMetric units (0.01 mm, 2540 to the inch), and a Render operation that draws a HiMetric source
// rectangle of it into a pixel rectangle of a device context. Qt-free: the loader (which uses Qt's
// image readers) produces these objects; the buffer import and the window consume them.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/zeroed_block.h"
#include "platform/handles.h"

namespace platform {

// A read-only view of a picture's bytes that compares by content.
struct PictureBytes : std::span<const std::uint8_t> {
  using std::span<const std::uint8_t>::span;
  friend bool operator==(PictureBytes a, PictureBytes b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
};

class StdPicture {
 public:
  // `pixels` holds pixelWidth x pixelHeight pixels in the shared layout: blue, green, red, rows
  // top-down, `stride` bytes per row (at least 3 * pixelWidth). The HiMetric size is given apart
  // (see HiMetricFromPixels).
  StdPicture(std::int32_t pixelWidth, std::int32_t pixelHeight, std::int32_t stride,
             std::vector<std::uint8_t> pixels, std::int32_t himetricWidth,
             std::int32_t himetricHeight);
  // The same, taking over a block the pixels were decoded into (no copy).
  StdPicture(std::int32_t pixelWidth, std::int32_t pixelHeight, std::int32_t stride,
             retinex::ZeroedBlock pixels, std::int32_t himetricWidth, std::int32_t himetricHeight);

  // The size in HiMetric.
  std::int32_t Width() const { return himetricWidth_; }
  std::int32_t Height() const { return himetricHeight_; }

  // The decoded pixels.
  std::int32_t PixelWidth() const { return pixelWidth_; }
  std::int32_t PixelHeight() const { return pixelHeight_; }
  std::int32_t PixelStride() const { return stride_; }
  PictureBytes Pixels() const { return {pixels_.data(), pixels_.size()}; }
  // Hands the pixel memory over (for an import that uses it as it is); the picture is left
  // without pixels, 0 x 0, and draws nothing.
  retinex::ZeroedBlock ReleasePixels();

  // Draws the source rectangle (xSrc, ySrc, cxSrc, cySrc), in HiMetric with the axis growing
  // upwards (a negative cySrc taken from the bottom edge draws upright), into the pixel rectangle
  // (x, y, cx, cy) of `hdc`, clipped to its surface. When the destination size equals the
  // picture's pixel size the pixels are copied exactly; otherwise they are scaled (area averaging
  // down, bilinear up). `bounds` must be null. Throws std::runtime_error when `hdc` has no surface.
  void Render(DcHandle hdc, std::int32_t x, std::int32_t y, std::int32_t cx, std::int32_t cy,
              std::int32_t xSrc, std::int32_t ySrc, std::int32_t cxSrc, std::int32_t cySrc,
              const void* bounds) const;

 private:
  std::int32_t pixelWidth_;
  std::int32_t pixelHeight_;
  std::int32_t stride_;
  retinex::ZeroedBlock pixels_;
  std::int32_t himetricWidth_;
  std::int32_t himetricHeight_;
};

// A pixel extent in HiMetric at the screen's current density: pixels * 2540 / dots per inch, with
// dots per inch = 1440 / twips per pixel of that axis, rounded to nearest.
std::int32_t HiMetricFromPixels(std::int32_t pixels, bool horizontal);

}  // namespace platform
