#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/cimage_test_access.h"
#include "image/cimage.h"
#include "base/errors.h"
#include "platform/drawing.h"
#include "platform/screen_metrics.h"
#include "platform/std_picture.h"

namespace {

using platform::StdPicture;
using retinex::Cimage;
using retinex::CimageTestAccess;

// Random pixels with the given HiMetric size (by default the pixel size at the current density).
StdPicture Picture(int width, int height, int himetricWidth = -1, int himetricHeight = -1) {
  std::mt19937 random(static_cast<unsigned>(width * 7919 + height));
  const int stride = (3 * width + 3) & ~3;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  for (auto& byte : pixels) byte = static_cast<std::uint8_t>(random());
  if (himetricWidth < 0) himetricWidth = platform::HiMetricFromPixels(width, true);
  if (himetricHeight < 0) himetricHeight = platform::HiMetricFromPixels(height, false);
  return StdPicture(width, height, stride, std::move(pixels), himetricWidth, himetricHeight);
}

// The buffer holds exactly the picture's pixels, top row at index 0 (padding not compared).
void ExpectHolds(const Cimage& image, const StdPicture& picture) {
  ASSERT_EQ(image.Width(), picture.PixelWidth());
  ASSERT_EQ(image.Height(), picture.PixelHeight());
  for (int y = 0; y < image.Height(); ++y) {
    ASSERT_EQ(0, std::memcmp(image.PixelBytes().data() + static_cast<std::size_t>(y) * image.Stride(),
                             picture.Pixels().data() + static_cast<std::size_t>(y) * picture.PixelStride(),
                             3 * static_cast<std::size_t>(image.Width())))
        << "row " << y;
  }
}

class Import : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetTwipsPerPixel(platform::kDefaultTwipsPerPixel, platform::kDefaultTwipsPerPixel);
    platform::SetBitmapAllocationLimit(platform::kDefaultBitmapAllocationLimit);
  }
};

TEST_F(Import, HiMetricToPixelRoundsHalvesToEven) {
  Cimage image;
  struct Case {
    int extent;
    bool horizontal;
    int pixels;
  };
  for (const Case c : {Case{15796, true, 597}, Case{10266, false, 388}, Case{13, true, 0},
                       Case{14, false, 1}, Case{0, true, 0}, Case{-15796, true, -597}}) {
    EXPECT_EQ(CimageTestAccess::HiMetricToPixel(image, c.extent, c.horizontal), c.pixels) << c.extent;
  }
  // 127 HiMetric is exactly 4.8 pixels at 15; at 16 twips per pixel 381 HiMetric is exactly 13.5,
  // which goes to 14, and 127 exactly 4.5, which goes to 4.
  platform::SetTwipsPerPixel(16.0f, 16.0f);
  EXPECT_EQ(CimageTestAccess::HiMetricToPixel(image, 381, true), 14);
  EXPECT_EQ(CimageTestAccess::HiMetricToPixel(image, 127, false), 4);
}

TEST_F(Import, HiMetricToPixelDoesNotWrapAndRefusesWhatDoesNotFit) {
  Cimage image;
  // Beyond 1,491,308 HiMetric, Extent * 1440 leaves the 32-bit range; computed wide it does not
  // wrap: 2,000,000 HiMetric at 15 twips per pixel is 75,590.55 pixels.
  EXPECT_EQ(CimageTestAccess::HiMetricToPixel(image, 2000000, true), 75591);
  EXPECT_EQ(CimageTestAccess::HiMetricToPixel(image, INT32_MAX, false), 81164736);
  EXPECT_EQ(CimageTestAccess::HiMetricToPixel(image, INT32_MIN, false), -81164736);
  // A screen so dense that the pixel count leaves the 32-bit range: an overflow error.
  platform::SetTwipsPerPixel(0.0001f, 15.0f);
  EXPECT_THROW(CimageTestAccess::HiMetricToPixel(image, 2000000, true), retinex::OverflowError);
  EXPECT_EQ(CimageTestAccess::HiMetricToPixel(image, 2000000, false), 75591);
}

TEST_F(Import, NoPictureOrAnEmptyOneLeavesTheBufferAlone) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(5, 4));
  const auto hdc = image.hdc();
  const auto pointer = image.Pointer();
  image.PixelBytes()[0] = 0x42;
  const StdPicture empty(0, 0, 0, std::vector<std::uint8_t>{}, 0, 0);
  const StdPicture thin = Picture(1, 5, 13, 132);  // 13 HiMetric wide: 0 pixels
  for (const StdPicture* picture : {static_cast<const StdPicture*>(nullptr), &empty, &thin}) {
    EXPECT_FALSE(image.LoadPictureFromStdPicture(picture));
    EXPECT_EQ(image.Width(), 5);
    EXPECT_EQ(image.Height(), 4);
    EXPECT_EQ(image.Stride(), 16);
    EXPECT_EQ(image.hdc(), hdc);
    EXPECT_EQ(image.Pointer(), pointer);
    EXPECT_EQ(image.PixelBytes()[0], 0x42);
  }
}

TEST_F(Import, SampleSizedPictureLandsUprightAtItsPixelSize) {
  const StdPicture picture = Picture(597, 388);
  ASSERT_EQ(picture.Width(), 15796);
  ASSERT_EQ(picture.Height(), 10266);
  Cimage image;
  EXPECT_TRUE(image.LoadPictureFromStdPicture(&picture));
  EXPECT_EQ(image.Width(), 597);
  EXPECT_EQ(image.Height(), 388);
  EXPECT_EQ(image.Stride(), 1792);
  ExpectHolds(image, picture);
  // The top row of the picture is row 0 of the buffer, the bottom one the last.
  EXPECT_EQ(0, std::memcmp(image.PixelBytes().data(), picture.Pixels().data(), 3 * 597));
  EXPECT_EQ(0, std::memcmp(image.PixelBytes().data() + 387 * 1792, picture.Pixels().data() + 387 * 1792,
                           3 * 597));
}

TEST_F(Import, EachAxisUsesItsOwnDensity) {
  // 15796 x 10266 HiMetric at 12 twips per pixel across and 7.5 down: 746.27 and 776.01 pixels.
  platform::SetTwipsPerPixel(12.0f, 7.5f);
  const StdPicture uniform = [] {
    std::vector<std::uint8_t> pixels(1792 * 388);
    for (int y = 0; y < 388; ++y) {
      for (int b = 0; b < 3 * 597; ++b) pixels[y * 1792 + b] = static_cast<std::uint8_t>(b % 3 == 0 ? 200 : 90);
    }
    return StdPicture(597, 388, 1792, std::move(pixels), 15796, 10266);
  }();
  Cimage image;
  EXPECT_TRUE(image.LoadPictureFromStdPicture(&uniform));
  EXPECT_EQ(image.Width(), 746);
  EXPECT_EQ(image.Height(), 776);
  // Scaled down across and up down, a uniform picture stays uniform over the whole buffer.
  for (int y = 0; y < 776; y += 25) {
    for (int x = 0; x < 746; x += 15) {
      const std::uint8_t* p = image.PixelBytes().data() + y * image.Stride() + 3 * x;
      ASSERT_EQ(p[0], 200) << x << "," << y;
      ASSERT_EQ(p[1], 90) << x << "," << y;
    }
  }
  // A picture whose HiMetric size was taken at the same densities imports at its pixel size,
  // pixel for pixel.
  const StdPicture picture = Picture(101, 47);
  EXPECT_TRUE(image.LoadPictureFromStdPicture(&picture));
  ExpectHolds(image, picture);
}

TEST_F(Import, SecondPictureReplacesTheFirst) {
  const std::size_t contexts = platform::LiveDeviceContexts();
  const std::size_t bitmaps = platform::LiveBitmaps();
  const StdPicture first = Picture(30, 20);
  const StdPicture second = Picture(7, 9);
  Cimage image;
  ASSERT_TRUE(image.LoadPictureFromStdPicture(&first));
  const auto firstDc = image.hdc();
  ASSERT_TRUE(image.LoadPictureFromStdPicture(&second));
  EXPECT_NE(image.hdc(), firstDc);
  EXPECT_EQ(platform::LiveDeviceContexts(), contexts + 1);
  EXPECT_EQ(platform::LiveBitmaps(), bitmaps + 1);
  EXPECT_EQ(image.Stride(), 24);
  ExpectHolds(image, second);
  image.DisposeResource();
  EXPECT_EQ(platform::LiveDeviceContexts(), contexts);
  EXPECT_EQ(platform::LiveBitmaps(), bitmaps);
}

TEST_F(Import, BitmapThatCannotBeMadeStopsTheImport) {
  const StdPicture picture = Picture(40, 30);
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(2, 2));
  platform::SetBitmapAllocationLimit(100);  // far below 40 x 30 pixels
  EXPECT_FALSE(image.LoadPictureFromStdPicture(&picture));
  EXPECT_NE(image.hdc(), nullptr) << "only the new memory context is held";
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Pointer(), nullptr);
  EXPECT_EQ(image.Stride(), 120);
}

// A picture no longer needed is taken over: the buffer uses its memory as it is (no copy), with
// the bytes drawing it would give, padding included; a picture in another layout or at another
// size is drawn as before.
TEST_F(Import, TakenOverPictureGivesTheBytesOfTheDrawnOne) {
  struct Case {
    int width, height, himetricWidth = -1, himetricHeight = -1;
    bool takenOver = true;
  };
  const Case cases[] = {{597, 388}, {1, 1}, {5, 3}, {64, 2},
                        {20, 10, platform::HiMetricFromPixels(40, true), -1, false}};
  for (const Case& c : cases) {
    StdPicture drawnPicture = Picture(c.width, c.height, c.himetricWidth, c.himetricHeight);
    StdPicture takenPicture = Picture(c.width, c.height, c.himetricWidth, c.himetricHeight);
    // Garbage in the row padding, which the buffer must not keep.
    const auto padding = [&](StdPicture& p) {
      auto* bytes = const_cast<std::uint8_t*>(p.Pixels().data());
      for (int y = 0; y < p.PixelHeight(); ++y) {
        for (int i = 3 * p.PixelWidth(); i < p.PixelStride(); ++i) bytes[y * p.PixelStride() + i] = 0xEE;
      }
    };
    padding(drawnPicture);
    padding(takenPicture);
    const std::uint8_t* memory = takenPicture.Pixels().data();
    Cimage drawn, taken;
    ASSERT_TRUE(drawn.LoadPictureFromStdPicture(&drawnPicture));
    ASSERT_TRUE(taken.LoadPictureFromStdPicture(std::move(takenPicture)));
    ASSERT_EQ(taken.Width(), drawn.Width());
    ASSERT_EQ(taken.Height(), drawn.Height());
    ASSERT_EQ(taken.PixelBytes().size(), drawn.PixelBytes().size());
    EXPECT_EQ(0, std::memcmp(taken.PixelBytes().data(), drawn.PixelBytes().data(), drawn.PixelBytes().size()))
        << c.width << "x" << c.height;
    EXPECT_EQ(taken.Pointer() == memory, c.takenOver) << c.width << "x" << c.height;
    if (c.takenOver) {
      EXPECT_EQ(takenPicture.PixelWidth(), 0);
    }
  }
}

}  // namespace
