/*
 * Tests Cimage, a 24-bit pixel buffer backed by a memory device context and a bitmap from the
 * platform drawing layer. The tests cover creation and its row stride, refused sizes that leave
 * the image unchanged, and the release of context and bitmap on re-creation, disposal and
 * destruction, checked through the layer's live-object counters. They also cover half-failed
 * creations, forced through the layer's allocation limit and context-failure switch, and copying
 * the buffer onto another surface with OutPut. Every test that changes one of the layer's switches
 * restores it right after the call it targets, so later tests run with the defaults.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/cimage.h"
#include "platform/drawing.h"

namespace {

using retinex::Cimage;

// Takes the counters when constructed, so a test compares against the objects alive at its own
// start rather than against zero.
struct Counts {
  std::size_t contexts = platform::LiveDeviceContexts();
  std::size_t bitmaps = platform::LiveBitmaps();
};

// A default-constructed image holds no context, bitmap or buffer, and its byte view is empty.
TEST(Cimage, NewObjectIsEmpty) {
  Cimage image;
  EXPECT_EQ(image.Pointer(), nullptr);
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Height(), 0);
  EXPECT_EQ(image.Stride(), 0);
  EXPECT_EQ(image.hdc(), nullptr);
  EXPECT_EQ(image.handle(), nullptr);
  EXPECT_TRUE(image.PixelBytes().empty());
}

// The stride is 3 * width rounded up to a multiple of four: width 4 gives 12, already aligned, and
// width 5 gives 15, which becomes 16. The byte view always starts at Pointer and spans stride *
// height bytes.
TEST(Cimage, StrideIsThreeBytesPerPixelRoundedUpToFour) {
  struct Case {
    int width, height, stride;
  };
  for (const Case c : {Case{1, 1, 4}, Case{2, 1, 8}, Case{3, 1, 12}, Case{4, 1, 12},
                       Case{5, 1, 16}, Case{597, 388, 1792}}) {
    Cimage image;
    ASSERT_TRUE(image.CreateNewImage(c.width, c.height)) << c.width;
    EXPECT_EQ(image.Stride(), c.stride) << c.width;
    EXPECT_EQ(image.PixelBytes().size(), static_cast<std::size_t>(c.stride) * c.height);
    EXPECT_EQ(image.PixelBytes().data(), image.Pointer());
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
  }
}

TEST(Cimage, SampleSizedBufferLayout) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(597, 388));
  // 1792 * 388 = 695296 bytes.
  EXPECT_EQ(image.PixelBytes().size(), 695296u);
  // The red byte of the bottom-right pixel sits at 387 * 1792 + 3 * 596 + 2 = 695294, followed by
  // that row's single padding byte (3 * 597 = 1791 of a 1792-byte stride).
  EXPECT_EQ(image.Stride(), 1792);
  image.PixelBytes()[695294] = 0xAB;
  image.PixelBytes()[695295] = 0xCD;
  // The surface is read back through the bitmap selected into the image's context, not through the
  // Cimage itself.
  auto surface = platform::SelectedSurface(image.hdc());
  ASSERT_TRUE(surface.has_value());
  EXPECT_EQ(surface->Row(387)[3 * 596 + 2], 0xAB) << "the view and the bitmap share memory, top-down";
  EXPECT_EQ(surface->Row(387)[1791], 0xCD) << "the last byte of the view is the last row's padding";
}

// The 5x3 image has stride 16 (15 rounded up) and 16 * 3 = 48 bytes. Each refused call, whether a
// zero or negative side or a side pair with a huge byte count, must leave all of these untouched.
TEST(Cimage, RefusedSizesChangeNothing) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(5, 3));
  const auto hdc = image.hdc();
  const auto pointer = image.Pointer();
  for (auto [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 10}, std::pair{10, -5},
                      std::pair{INT32_MAX, 2}, std::pair{30000, 30000},
                      // Found by fuzzing: the byte count once overflowed 64 bits here.
                      std::pair{INT32_MAX, INT32_MAX}}) {
    EXPECT_FALSE(image.CreateNewImage(w, h)) << w << "x" << h;
    EXPECT_EQ(image.Width(), 5);
    EXPECT_EQ(image.Height(), 3);
    EXPECT_EQ(image.Stride(), 16);
    EXPECT_EQ(image.hdc(), hdc);
    EXPECT_EQ(image.Pointer(), pointer);
    EXPECT_EQ(image.PixelBytes().size(), 48u);
  }
}

// After re-creation there is still only one extra context and one extra bitmap, so the 8x8 bitmap
// has been released. Stride 12 comes from the 3x2 image (9 rounded up). The 2x2 image created at
// the end is left for the destructor to release.
TEST(Cimage, SecondCreationReleasesTheFirstAndDisposeReleasesAll) {
  const Counts before;
  {
    Cimage image;
    ASSERT_TRUE(image.CreateNewImage(8, 8));
    ASSERT_TRUE(image.CreateNewImage(3, 2));
    EXPECT_EQ(platform::LiveDeviceContexts(), before.contexts + 1);
    EXPECT_EQ(platform::LiveBitmaps(), before.bitmaps + 1);
    image.DisposeResource();
    EXPECT_EQ(image.Pointer(), nullptr);
    EXPECT_EQ(image.Width(), 0);
    EXPECT_EQ(image.Height(), 0);
    EXPECT_EQ(image.hdc(), nullptr);
    EXPECT_EQ(image.handle(), nullptr);
    EXPECT_EQ(image.Stride(), 12) << "stride outlives the buffer";
    EXPECT_TRUE(image.PixelBytes().empty());
    image.DisposeResource();  // twice: nothing happens
    EXPECT_EQ(platform::LiveDeviceContexts(), before.contexts);
    EXPECT_EQ(platform::LiveBitmaps(), before.bitmaps);
    ASSERT_TRUE(image.CreateNewImage(2, 2));
  }
  EXPECT_EQ(platform::LiveDeviceContexts(), before.contexts) << "the destructor releases";
  EXPECT_EQ(platform::LiveBitmaps(), before.bitmaps);
}

// At a 100-byte limit the 4x4 bitmap (12 * 4 = 48 bytes) would fit but the 20x20 one (60 * 20 =
// 1200 bytes) does not. The limit is restored before any check so that a failure cannot leave it
// set for later tests.
TEST(Cimage, FailedBitmapLeavesOnlyTheContext) {
  const Counts before;
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(4, 4));
  const std::size_t limit = platform::BitmapAllocationLimit();
  platform::SetBitmapAllocationLimit(100);
  const bool created = image.CreateNewImage(20, 20);
  platform::SetBitmapAllocationLimit(limit);
  EXPECT_FALSE(created);
  EXPECT_NE(image.hdc(), nullptr);
  EXPECT_EQ(image.handle(), nullptr);
  EXPECT_EQ(image.Pointer(), nullptr);
  EXPECT_EQ(image.Width(), 0);
  EXPECT_EQ(image.Height(), 0);
  EXPECT_EQ(image.Stride(), 60) << "the new stride is kept";
  EXPECT_TRUE(image.PixelBytes().empty());
  EXPECT_EQ(platform::LiveDeviceContexts(), before.contexts + 1);
  EXPECT_EQ(platform::LiveBitmaps(), before.bitmaps) << "the old bitmap was released first";
  image.DisposeResource();
  EXPECT_EQ(image.hdc(), nullptr);
  EXPECT_EQ(platform::LiveDeviceContexts(), before.contexts);
}

// When the context cannot be made, the old context and bitmap are still released, and the counters
// return to the baseline.
TEST(Cimage, FailedContextIsAFailedCreationWithNothingHeld) {
  const Counts before;
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(4, 4));
  platform::SetContextCreationFails(true);
  const bool created = image.CreateNewImage(6, 6);
  platform::SetContextCreationFails(false);
  EXPECT_FALSE(created);
  EXPECT_EQ(image.hdc(), nullptr);
  EXPECT_EQ(image.handle(), nullptr);
  EXPECT_TRUE(image.PixelBytes().empty());
  EXPECT_EQ(platform::LiveDeviceContexts(), before.contexts);
  EXPECT_EQ(platform::LiveBitmaps(), before.bitmaps);
}

// A destination surface to copy the buffer onto.
struct Target {
  // Filled with 0x11, so any byte OutPut did not write is recognizable.
  Cimage surface;
  explicit Target(int w, int h) {
    EXPECT_TRUE(surface.CreateNewImage(w, h));
    std::memset(surface.Pointer(), 0x11, surface.PixelBytes().size());
  }
  std::uint8_t At(int x, int y, int c) const {
    return surface.PixelBytes()[static_cast<std::size_t>(y) * surface.Stride() + 3 * x + c];
  }
};

// Byte i holds i, and the stride is 12, so pixel (x, y), channel c holds y * 12 + 3 * x + c. Row
// padding bytes are never compared. Column 3 and row 4 of the 5x5 target stay 0x11.
TEST(Cimage, OutPutDefaultsCopyTheWholeBuffer) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(3, 4));
  for (std::size_t i = 0; i < image.PixelBytes().size(); ++i) image.PixelBytes()[i] = static_cast<std::uint8_t>(i);
  Target target(5, 5);
  EXPECT_TRUE(image.OutPut(target.surface.hdc()));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(target.At(x, y, c), y * 12 + 3 * x + c);
  EXPECT_EQ(target.At(3, 0, 0), 0x11);
  EXPECT_EQ(target.At(0, 4, 0), 0x11);
}

// A zero width copies the full two columns, and height 5 copies rows 0 to 4 of 8 to (10, 20)
// through (11, 24).
TEST(Cimage, OutPutWithPositionAndHeight) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(2, 8));
  std::memset(image.Pointer(), 0x77, image.PixelBytes().size());
  Target target(20, 30);
  EXPECT_TRUE(image.OutPut(target.surface.hdc(), 10, 20, 0, 5));
  EXPECT_EQ(target.At(10, 20, 0), 0x77);
  EXPECT_EQ(target.At(11, 24, 2), 0x77) << "full width, 5 rows";
  EXPECT_EQ(target.At(10, 25, 0), 0x11);
  EXPECT_EQ(target.At(12, 20, 0), 0x11);
}

// A zero width or height means the whole image, while negative ones are passed on and refused by
// the transfer. The raster code also reaches the transfer: SRCPAINT ORs 0x0F into 0x11, giving
// 0x1F, and an unknown code fails.
TEST(Cimage, OutPutHandsNegativeSizesAndRasterCodesOn) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(2, 2));
  std::memset(image.Pointer(), 0x0F, image.PixelBytes().size());
  Target target(2, 2);
  EXPECT_FALSE(image.OutPut(target.surface.hdc(), 0, 0, -1, 0)) << "refused by the transfer";
  EXPECT_FALSE(image.OutPut(target.surface.hdc(), 0, 0, 0, -2));
  EXPECT_EQ(target.At(0, 0, 0), 0x11);
  EXPECT_TRUE(image.OutPut(target.surface.hdc(), 0, 0, 0, 0, 0, 0, platform::SRCPAINT));
  EXPECT_EQ(target.At(1, 1, 1), 0x1F);
  EXPECT_FALSE(image.OutPut(target.surface.hdc(), 0, 0, 0, 0, 0, 0, 0xDEADBEEF));
  Cimage empty;
  EXPECT_FALSE(empty.OutPut(target.surface.hdc())) << "no buffer: no source context";
}

}  // namespace
