/*
 * Tests the global screen density (twips per pixel on each axis), its conversion of pixel sizes to
 * HiMetric, and how StdPicture checks its pixel buffer and renders a HiMetric source rectangle
 * onto the 24-bit bitmap selected in a memory context. Surface gives each test a filled bitmap to
 * draw on and reads its bytes back. RandomPicture and GreyPicture build pictures whose rows are
 * padded to multiples of 4 bytes. The density is state shared by every test, so the fixture that
 * changes it puts the default back after each one. Render's source is upright when it starts at
 * the top edge (y = Height()) with a negative height.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/errors.h"
#include "platform/bitmap_header.h"
#include "platform/drawing.h"
#include "platform/screen_metrics.h"
#include "platform/std_picture.h"

namespace {

using platform::StdPicture;

// A memory context with a 24-bit bitmap section selected, released at the end.
class Surface {
 public:
  // A negative header height makes the rows top-down. The whole surface, padding included, is
  // filled with `fill` so a test can tell which bytes Render wrote.
  Surface(int width, int height, bool topDown = true, std::uint8_t fill = 0) {
    dc_ = platform::CreateCompatibleDC(nullptr);
    platform::BitmapInfoHeader header;
    header.headerSize = platform::kBitmapHeaderSize;
    header.width = width;
    header.height = topDown ? -height : height;
    header.planes = 1;
    header.bitsPerPixel = 24;
    void* bits = nullptr;
    bitmap_ = platform::CreateDIBSection(dc_, &header, platform::kDibRgbColours, &bits, nullptr, 0);
    old_ = platform::SelectObject(dc_, bitmap_);
    // The view is taken only after the bitmap is selected, because it describes the surface
    // selected in the context.
    view_ = *platform::SelectedSurface(dc_);
    std::fill(view_.bits, view_.bits + static_cast<std::size_t>(view_.stride) * height, fill);
  }
  // The old object is selected back before the context and the bitmap are deleted, so the bitmap
  // is no longer selected when it goes.
  ~Surface() {
    platform::SelectObject(dc_, old_);
    platform::DeleteDC(dc_);
    platform::DeleteObject(bitmap_);
  }
  platform::DcHandle dc() const { return dc_; }
  // Goes through Row(y), so tests use the same y on top-down and bottom-up surfaces alike.
  const std::uint8_t* Pixel(int x, int y) const { return view_.Row(y) + 3 * x; }
  // Copies stride times height bytes, padding included, so before and after comparisons also catch
  // stray writes into the padding.
  std::vector<std::uint8_t> Bytes() const {
    return {view_.bits, view_.bits + static_cast<std::size_t>(view_.stride) * view_.height};
  }

 private:
  platform::DcHandle dc_ = nullptr;
  platform::BitmapHandle bitmap_ = nullptr;
  platform::BitmapHandle old_ = nullptr;
  platform::SurfaceView view_;
};

// Rows padded to 4 bytes: width 5 gives (15 + 3) & ~3 = 16, and width 4 gives 12 with no padding.
std::int32_t StrideOf(std::int32_t width) { return (3 * width + 3) & ~3; }

// A picture of random pixels (padding bytes left at a marker value that must never be copied),
// with the HiMetric size given or, by default, taken from the pixel size at 15 twips per pixel.
StdPicture RandomPicture(int width, int height, int himetricWidth = -1, int himetricHeight = -1,
                         unsigned seed = 1) {
  std::mt19937 random(seed);
  const int stride = StrideOf(width);
  // The 0xEE marker stays in the padding bytes only. The loop below overwrites the first 3 * width
  // bytes of each row.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int b = 0; b < 3 * width; ++b) {
      pixels[static_cast<std::size_t>(y) * stride + b] = static_cast<std::uint8_t>(random());
    }
  }
  // A negative size means take it from the pixel count at the current density. For example, one
  // pixel at 15 twips per pixel gives 26.
  if (himetricWidth < 0) himetricWidth = platform::HiMetricFromPixels(width, true);
  if (himetricHeight < 0) himetricHeight = platform::HiMetricFromPixels(height, false);
  return StdPicture(width, height, stride, std::move(pixels), himetricWidth, himetricHeight);
}

const std::uint8_t* PicturePixel(const StdPicture& p, int x, int y) {
  return p.Pixels().data() + static_cast<std::size_t>(y) * p.PixelStride() + 3 * x;
}

// A picture of one grey value per pixel, given row by row from the top.
StdPicture GreyPicture(int width, int height, const std::vector<int>& greys, int himetricWidth,
                       int himetricHeight) {
  // `greys` must hold width * height values, indexed y * width + x. All three channels get the
  // same value and the padding stays zero.
  const int stride = StrideOf(width);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        pixels[static_cast<std::size_t>(y) * stride + 3 * x + c] =
            static_cast<std::uint8_t>(greys[static_cast<std::size_t>(y * width + x)]);
      }
    }
  }
  return StdPicture(width, height, stride, std::move(pixels), himetricWidth, himetricHeight);
}

// SetTwipsPerPixel changes global state, so both axes go back to the default after each test.
// Otherwise later tests would see this test's density.
class ScreenMetricsRestored : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetTwipsPerPixel(platform::kDefaultTwipsPerPixel, platform::kDefaultTwipsPerPixel);
  }
};

using ScreenMetrics = ScreenMetricsRestored;

TEST_F(ScreenMetrics, DefaultIsFifteenAndAxesAreSetApart) {
  EXPECT_EQ(platform::TwipsPerPixelX(), 15.0f);
  EXPECT_EQ(platform::TwipsPerPixelY(), 15.0f);
  platform::SetTwipsPerPixel(12.0f, 7.5f);
  EXPECT_EQ(platform::TwipsPerPixelX(), 12.0f);
  EXPECT_EQ(platform::TwipsPerPixelY(), 7.5f);
}

TEST_F(ScreenMetrics, RefusesValuesThatAreNotPositiveAndFinite) {
  // Values other than the default are set first, so a refused call that reset the axes would show.
  platform::SetTwipsPerPixel(12.0f, 10.0f);
  const float bad[] = {0.0f, -15.0f, std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN()};
  for (float value : bad) {
    // Each bad value is tried on each axis in turn.
    EXPECT_THROW(platform::SetTwipsPerPixel(value, 15.0f), std::invalid_argument) << value;
    EXPECT_THROW(platform::SetTwipsPerPixel(15.0f, value), std::invalid_argument) << value;
  }
  EXPECT_EQ(platform::TwipsPerPixelX(), 12.0f) << "a refused call changes neither axis";
  EXPECT_EQ(platform::TwipsPerPixelY(), 10.0f);
}

TEST_F(ScreenMetrics, HiMetricFromPixelsFollowsEachAxisDensity) {
  // 597 x 388 pixels at 96 dots per inch: 15795.6 and 10265.8 HiMetric, rounded.
  EXPECT_EQ(platform::HiMetricFromPixels(597, true), 15796);
  EXPECT_EQ(platform::HiMetricFromPixels(388, false), 10266);
  EXPECT_EQ(platform::HiMetricFromPixels(0, true), 0);
  // 2540 HiMetric per inch at 96 pixels per inch gives 26.458 per pixel, rounded to 26.
  EXPECT_EQ(platform::HiMetricFromPixels(1, true), 26);  // 26.458...
  // 192 dots per inch horizontally, 120 vertically.
  platform::SetTwipsPerPixel(7.5f, 12.0f);
  EXPECT_EQ(platform::HiMetricFromPixels(597, true), 7898);   // 7897.8
  EXPECT_EQ(platform::HiMetricFromPixels(597, false), 12636);  // 12636.5, halves to even
  EXPECT_EQ(platform::HiMetricFromPixels(599, false), 12679);  // 12678.8
  // Beyond the 32-bit range the conversion is refused, not wrapped.
  platform::SetTwipsPerPixel(15.0f, 15.0f);
  // INT32_MAX pixels times about 26.46 lies far outside the 32-bit range.
  EXPECT_THROW(platform::HiMetricFromPixels(INT32_MAX, true), retinex::OverflowError);
}

TEST(StdPicture, RefusesPixelsThatDoNotMatchTheSize) {
  // Stride 5 is less than 3 * 2 bytes. 15 bytes is less than 2 rows of 8. A negative width is
  // refused. Exactly 16 bytes is accepted, and so is an empty picture.
  EXPECT_THROW(StdPicture(2, 2, 5, std::vector<std::uint8_t>(10), 10, 10), std::invalid_argument);
  EXPECT_THROW(StdPicture(2, 2, 8, std::vector<std::uint8_t>(15), 10, 10), std::invalid_argument);
  EXPECT_THROW(StdPicture(-1, 2, 8, std::vector<std::uint8_t>(16), 10, 10), std::invalid_argument);
  EXPECT_NO_THROW(StdPicture(2, 2, 8, std::vector<std::uint8_t>(16), 10, 10));
  EXPECT_NO_THROW(StdPicture(0, 0, 0, std::vector<std::uint8_t>{}, 0, 0));
}

TEST(StdPictureRender, WholePictureUprightIsAnExactCopy) {
  struct Case {
    int width, height;
    bool topDownSurface;
  };
  // Odd widths check padding handling, and both surface row orders are covered.
  for (const Case c : {Case{1, 1, true}, Case{5, 3, true}, Case{5, 3, false}, Case{597, 388, true},
                       Case{7, 13, false}}) {
    const StdPicture picture = RandomPicture(c.width, c.height);
    Surface surface(c.width, c.height, c.topDownSurface);
    // Starting at ySrc = Height() with cySrc = -Height() takes the whole picture upright, so each
    // surface row y must equal picture row y.
    picture.Render(surface.dc(), 0, 0, c.width, c.height, 0, picture.Height(), picture.Width(),
                   -picture.Height(), nullptr);
    for (int y = 0; y < c.height; ++y) {
      ASSERT_EQ(0, std::memcmp(surface.Pixel(0, y), PicturePixel(picture, 0, y), 3 * c.width))
          << c.width << "x" << c.height << " row " << y;
    }
    // The padding of the surface is untouched (it started zeroed).
    const std::vector<std::uint8_t> bytes = surface.Bytes();
    const int stride = StrideOf(c.width);
    for (int y = 0; y < c.height; ++y) {
      // Each surface row is assumed to be StrideOf(width) long. Bytes past 3 * width must still be
      // the zero fill.
      for (int b = 3 * c.width; b < stride; ++b) ASSERT_EQ(bytes[y * stride + b], 0);
    }
  }
}

TEST(StdPictureRender, PositiveSourceHeightDrawsUpsideDown) {
  const StdPicture picture = RandomPicture(4, 3);
  Surface surface(4, 3);
  // With ySrc 0 and a positive height the picture comes out upside down. With 3 rows, surface row
  // y shows picture row 2 - y.
  picture.Render(surface.dc(), 0, 0, 4, 3, 0, 0, picture.Width(), picture.Height(), nullptr);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(0, std::memcmp(surface.Pixel(0, y), PicturePixel(picture, 0, 2 - y), 12)) << y;
  }
}

TEST(StdPictureRender, SourceSubRectangleOnPixelBoundariesIsExact) {
  // 100 HiMetric per pixel: the right half, rows 1..2 from the top, is HiMetric x 200..400 and
  // y 300 (row 1's top edge) down to 100.
  const StdPicture picture = RandomPicture(4, 4, 400, 400);
  Surface surface(2, 2);
  picture.Render(surface.dc(), 0, 0, 2, 2, 200, 300, 200, -200, nullptr);
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(0, std::memcmp(surface.Pixel(0, y), PicturePixel(picture, 2, 1 + y), 6)) << y;
  }
}

TEST(StdPictureRender, ClipsToTheSurfaceAndLeavesTheRestAlone) {
  const StdPicture picture = RandomPicture(6, 5);
  // Shifted up-left by (2, 1): surface (0, 0) shows picture (2, 1).
  {
    Surface surface(3, 3, true, 0x77);
    // The 6 x 5 destination starts at (-2, -1), so the 3 x 3 surface shows only picture columns
    // 2..4 and rows 1..3.
    picture.Render(surface.dc(), -2, -1, 6, 5, 0, picture.Height(), picture.Width(),
                   -picture.Height(), nullptr);
    for (int y = 0; y < 3; ++y) {
      EXPECT_EQ(0, std::memcmp(surface.Pixel(0, y), PicturePixel(picture, 2, 1 + y), 9)) << y;
    }
  }
  // Shifted down-right by (2, 1) onto a larger surface: outside the rectangle nothing changes.
  {
    Surface surface(10, 8, false, 0x77);
    picture.Render(surface.dc(), 2, 1, 6, 5, 0, picture.Height(), picture.Width(),
                   -picture.Height(), nullptr);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 10; ++x) {
        // The destination covers columns 2..7 and rows 1..5. Every other pixel must keep the 0x77
        // fill.
        const bool inside = x >= 2 && x < 8 && y >= 1 && y < 6;
        if (inside) {
          ASSERT_EQ(0, std::memcmp(surface.Pixel(x, y), PicturePixel(picture, x - 2, y - 1), 3));
        } else {
          ASSERT_EQ(surface.Pixel(x, y)[0], 0x77) << x << "," << y;
          ASSERT_EQ(surface.Pixel(x, y)[2], 0x77) << x << "," << y;
        }
      }
    }
  }
}

TEST(StdPictureRender, ExtremeArgumentsStayInsideBothBuffers) {
  const StdPicture picture = RandomPicture(5, 4);
  struct Case {
    int x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc;
    bool drawsNothing;
  };
  const int hw = picture.Width();
  const int hh = picture.Height();
  // Each case must leave the pixels outside either buffer alone. For example, x = INT32_MIN with
  // width INT32_MAX ends at -1, wholly left of the surface. A negative destination width and a
  // zero source width draw nothing. The rectangle from (-3, -3) reaching to INT32_MAX is clipped
  // and still draws.
  const Case cases[] = {
      {INT32_MAX, 0, INT32_MAX, 4, 0, hh, hw, -hh, true},
      {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, 0, hh, hw, -hh, true},
      {0, 0, 5, 4, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, true},  // source far off the picture
      {0, 0, 5, 4, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX, true},
      {-3, -3, INT32_MAX, INT32_MAX, 0, hh, hw, -hh, false},
      {0, 0, 5, 4, 0, hh, 1, -1, false},               // a tiny source blown up
      {0, 0, 1, 1, 0, hh, INT32_MAX, INT32_MIN, false},  // a huge source squeezed
      {0, 0, 5, 4, 0, hh, hw, -hh, false},
      {0, 0, -5, 4, 0, hh, hw, -hh, true},
      {0, 0, 5, 4, 0, hh, 0, -hh, true},
  };
  for (const Case& c : cases) {
    Surface surface(5, 4, true, 0x77);
    const std::vector<std::uint8_t> before = surface.Bytes();
    picture.Render(surface.dc(), c.x, c.y, c.cx, c.cy, c.xSrc, c.ySrc, c.cxSrc, c.cySrc, nullptr);
    if (c.drawsNothing) {
      // "Draws nothing" means every byte of the surface, padding included, is unchanged.
      EXPECT_EQ(surface.Bytes(), before) << c.x << " " << c.cx << " " << c.xSrc << " " << c.cxSrc;
    } else {
      EXPECT_NE(surface.Bytes(), before) << c.x << " " << c.cx << " " << c.xSrc << " " << c.cxSrc;
    }
  }
}

TEST(StdPictureRender, ShrinkingAveragesTheCoveredArea) {
  // 4 x 2 picture onto 2 x 1: each destination pixel is the mean of a 2 x 2 block.
  const StdPicture picture = GreyPicture(4, 2, {0, 100, 200, 255, 50, 150, 255, 255}, 400, 200);
  Surface surface(2, 1);
  picture.Render(surface.dc(), 0, 0, 2, 1, 0, 200, 400, -200, nullptr);
  EXPECT_EQ(surface.Pixel(0, 0)[0], 75);   // (0 + 100 + 50 + 150) / 4
  EXPECT_EQ(surface.Pixel(1, 0)[1], 241);  // (200 + 255 + 255 + 255) / 4 = 241.25
  // Three pixels onto two: the middle one is shared half and half.
  const StdPicture three = GreyPicture(3, 1, {30, 90, 240}, 300, 100);
  Surface two(2, 1);
  three.Render(two.dc(), 0, 0, 2, 1, 0, 100, 300, -100, nullptr);
  EXPECT_EQ(two.Pixel(0, 0)[2], 50);   // (30 + 0.5 * 90) / 1.5
  EXPECT_EQ(two.Pixel(1, 0)[2], 190);  // (0.5 * 90 + 240) / 1.5
}

TEST(StdPictureRender, GrowingInterpolatesBilinearly) {
  const StdPicture picture = GreyPicture(2, 1, {0, 255}, 200, 100);
  Surface surface(4, 2);
  // Destination pixel x has its centre at (x + 0.5) / 2 in picture columns. Column 0.75 is a
  // quarter of the way from centre 0.5 (value 0) to centre 1.5 (value 255), giving 63.75, which
  // rounds to 64. Column 1.25 gives 191.25, which rounds to 191.
  picture.Render(surface.dc(), 0, 0, 4, 2, 0, 100, 200, -100, nullptr);
  // Destination centres at picture columns 0.25, 0.75, 1.25, 1.75; edges hold the edge pixel.
  const int expected[] = {0, 64, 191, 255};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(surface.Pixel(x, y)[0], expected[x]) << x << "," << y;
  }
}

TEST(StdPictureRender, UniformPictureStaysUniformAtAnyScale) {
  const int grey = 173;
  // At 26 HiMetric per pixel any mix of equal values, averaged or interpolated, must return
  // exactly 173.
  const StdPicture picture = GreyPicture(7, 5, std::vector<int>(35, grey), 7 * 26, 5 * 26);
  for (const auto& [w, h] : {std::pair{3, 2}, std::pair{11, 13}, std::pair{1, 1}, std::pair{7, 2}}) {
    Surface surface(w, h);
    picture.Render(surface.dc(), 0, 0, w, h, 0, picture.Height(), picture.Width(),
                   -picture.Height(), nullptr);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) ASSERT_EQ(surface.Pixel(x, y)[1], grey) << w << "x" << h;
    }
  }
}

TEST(StdPictureRender, RefusesWhatItCannotDrawInto) {
  const StdPicture picture = RandomPicture(2, 2);
  // Rendering into a null context throws runtime_error.
  EXPECT_THROW(picture.Render(nullptr, 0, 0, 2, 2, 0, picture.Height(), picture.Width(),
                              -picture.Height(), nullptr),
               std::runtime_error);
  // A context with no bitmap selected has no surface to draw on, so Render throws runtime_error as
  // well.
  const platform::DcHandle bare = platform::CreateCompatibleDC(nullptr);  // no bitmap selected
  EXPECT_THROW(picture.Render(bare, 0, 0, 2, 2, 0, picture.Height(), picture.Width(),
                              -picture.Height(), nullptr),
               std::runtime_error);
  platform::DeleteDC(bare);
  Surface surface(2, 2);
  // A non-null last argument is refused with invalid_argument, even on a valid surface.
  const int rect[4] = {0, 0, 2, 2};
  EXPECT_THROW(picture.Render(surface.dc(), 0, 0, 2, 2, 0, picture.Height(), picture.Width(),
                              -picture.Height(), rect),
               std::invalid_argument);
}

}  // namespace
