/*
 * Checks each step of the enhancement alone and then the whole call: the channel propagation and
 * its single product-update pass (reached through CimageTestAccess), the starting shift, the
 * logarithm lookup tables and the back transform, each against hand-worked values, then
 * Frankle_Mccann_Retinex on real buffers for padding, repeatability, uniform and thin pictures,
 * overflow, a working-memory limit, an empty image and a wrapping tick counter. The fake tick
 * source and the working-memory limit are process-wide settings, so each test that changes one
 * sets it back right after the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/cimage_test_access.h"
#include "image/cimage.h"
#include "base/errors.h"
#include "platform/drawing.h"
#include "platform/tick_count.h"
#include "retinex/enhancement_steps.h"
#include "retinex/starting_shift.h"
#include "retinex/working_memory_limit.h"

namespace {

using retinex::ChannelPlane;
using retinex::Cimage;
using retinex::CimageTestAccess;
using retinex::RetinexEngine;

// Takes the plane by value so a test can pass a literal and compare the propagated copy it gets
// back.
ChannelPlane RunChannel(ChannelPlane plane, int width, int height, int iteration) {
  CimageTestAccess::RetinexChannel(plane, width, height, iteration);
  return plane;
}

TEST(Propagation, TwoByTwoRunsTheVerticalPassFirst) {
  // Worked through: the vertical pass (dy = 1) gives the bottom pixels 1 + 0.25 − 0.5 and 1 + 0.75
  // − 1, both 0.75, averaged with 1 to 0.875; the horizontal pass then clamps 1.5 and 1.375 to 1,
  // so the right column averages to 1 and 0.9375. Horizontal first would end on 0.875 at the last
  // pixel.
  const ChannelPlane result = RunChannel({0.5f, 1.0f, 0.25f, 0.75f}, 2, 2, 1);
  EXPECT_EQ(result, (ChannelPlane{1.0f, 1.0f, 0.875f, 0.9375f}));
}

TEST(Propagation, FourByFourWithNegativeOffsetsAndBorders) {
  ChannelPlane r(16, 0.5f);
  r[1 * 4 + 1] = 0.75f;
  r[3 * 4 + 3] = 0.25f;

  // The first pass alone (vertical, dy = 2).
  ChannelPlane op(16, 1.0f), np(16);
  // A 4x4 plane starts at shift 2, so this pass pairs rows 2 and 3 with rows 0 and 1: only (1, 3)
  // and (3, 3) see a changed ratio, 1 + 0.5 − 0.75 and 1 + 0.25 − 0.5, both 0.75 and averaged with
  // 1 to 0.875.
  CimageTestAccess::ProductUpdate(r, op, np, 0, 2, 4, 4);
  ChannelPlane afterFirst(16, 1.0f);
  afterFirst[3 * 4 + 1] = 0.875f;
  afterFirst[3 * 4 + 3] = 0.875f;
  EXPECT_EQ(op, afterFirst);

  const ChannelPlane expected = {0.9375f, 0.9375f, 0.96875f, 0.9375f,  //
                                 0.875f,  1.0f,    0.96875f, 0.9375f,  //
                                 0.96875f, 0.96875f, 1.0f,   1.0f,     //
                                 0.9375f, 0.9375f, 1.0f,     0.75f};
  // As in the reference formulation, the shift after 2 is −1, so the later passes pair each pixel
  // with the one below or to its right, and the last row and column are the ones without partners.
  EXPECT_EQ(RunChannel(r, 4, 4, 1), expected);
}

TEST(Propagation, PixelsWithoutPartnerKeepTheirEstimate) {
  ChannelPlane r(12);
  for (int i = 0; i < 12; ++i) r[i] = 0.1f * static_cast<float>(i % 5);
  ChannelPlane op(12), np(12);
  for (int i = 0; i < 12; ++i) op[i] = 0.5f - 0.03f * static_cast<float>(i);
  const ChannelPlane before = op;
  // np starts at zeros, so a partnerless pixel averaged with it would drop, op[0] from 0.5 to
  // 0.25; equality shows it keeps its estimate.
  CimageTestAccess::ProductUpdate(r, op, np, 0, 2, 3, 4);  // dy = 2: top two rows untouched
  for (int i = 0; i < 6; ++i) EXPECT_EQ(op[i], before[i]) << i;
  op = before;
  CimageTestAccess::ProductUpdate(r, op, np, 0, -1, 3, 4);  // dy = -1: bottom row untouched
  for (int i = 9; i < 12; ++i) EXPECT_EQ(op[i], before[i]) << i;
  op = before;
  // With dx = 5 every partner column x − 5 is negative on a plane 3 wide, so no pixel changes.
  CimageTestAccess::ProductUpdate(r, op, np, 5, 0, 3, 4);  // offset beyond the width: no pair
  EXPECT_EQ(op, before);
}

TEST(Propagation, CasesThatComeBackAllOnes) {
  struct Case {
    const char* name;
    int width, height, iteration;
    bool uniform;
  };
  // A side of 1 leaves no starting shift and iterations of 0 or less run no pass, so the all-ones
  // start comes back; a uniform plane makes every ratio product op + r − r, which keeps 1.
  const Case cases[] = {
      {"one pixel wide", 1, 9, 8, false},  {"one pixel high", 7, 1, 8, false},
      {"no iterations", 8, 8, 0, false},   {"negative iterations", 8, 8, -3, false},
      {"uniform plane", 16, 9, 5, true},
  };
  for (const Case& c : cases) {
    ChannelPlane r(static_cast<std::size_t>(c.width) * c.height);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = c.uniform ? 0.37f : 0.01f * static_cast<float>(i % 97);
    const ChannelPlane result = RunChannel(r, c.width, c.height, c.iteration);
    EXPECT_EQ(result, ChannelPlane(r.size(), 1.0f)) << c.name;
  }
}

TEST(Propagation, ResultNeverExceedsOneAndEqualOneStays) {
  ChannelPlane r(40 * 30);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<float>((i * 7919) % 256) / 255.0f * 1.0007f;
  // The r values reach 1.0007, just above 1, yet the clamp and the averaging of values no larger
  // than 1 keep every result at or below 1.
  const ChannelPlane result = RunChannel(r, 40, 30, 4);
  for (float v : result) EXPECT_LE(v, 1.0f);
  // Where every comparison multiplies by a ratio of 1, each new value is exactly 1.0: the reset's
  // test is strict, so it passes through, and averaging 1.0 with 1.0 keeps it.
  for (float level : {0.0f, 0.5f, 1.0f, 1.0007063f}) {
    // 1.0007063 is the table entry for byte 255 under a maximum of 255, the largest level a real
    // channel gives.
    const ChannelPlane flat = RunChannel(ChannelPlane(40 * 30, level), 40, 30, 4);
    for (std::size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(flat[i], 1.0f) << level << " at " << i;
  }
}

TEST(StartingShift, TableOfSmallerSides) {
  // Worked: 597 gives 256, since 128 × 4 = 512 fits under 597 but 256 × 4 = 1024 does not; sides
  // below 2 give 0, meaning no passes.
  const std::pair<int, int> cases[] = {{0, 0},     {1, 0},     {2, 1},       {3, 1},     {4, 2},
                                       {7, 2},     {8, 4},     {15, 4},      {16, 8},    {64, 32},
                                       {388, 128}, {511, 128}, {597, 256},   {1023, 256}, {1024, 512},
                                       {2047, 512}, {65535, 16384}};
  for (auto [m, shift] : cases) EXPECT_EQ(retinex::StartingShift(m), shift) << m;
  // 65536 is the first smaller side refused, although the same rule would give 32768 for it; the
  // refusal is an OverflowError, not a clamp.
  EXPECT_THROW(retinex::StartingShift(65536), retinex::OverflowError);
  EXPECT_THROW(retinex::StartingShift(INT32_MAX), retinex::OverflowError);
  // Every power of two and its neighbours: the largest power of two not above m / 2.
  for (int m = 2; m <= 65535; ++m) {
    int expected = 1;
    while (expected * 4 <= m) expected *= 2;
    ASSERT_EQ(retinex::StartingShift(m), expected) << m;
  }
}

TEST(StartingShift, OverflowMessageNamesTheValue) {
  try {
    retinex::StartingShift(70000);
    FAIL();
  } catch (const retinex::OverflowError& e) {
    EXPECT_NE(std::string(e.what()).find("starting shift"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("70000"), std::string::npos) << e.what();
  }
}

TEST(LookupTables, EntriesForMaximaOf255And2) {
  // The second argument is the channel, 2 being red as the overflow message below shows; entry i
  // is log(i + 1) / log(maximum), so under 255 entry 254 is exactly 1 and entry 255 slightly above
  // it.
  const auto t255 = retinex::LogLookupTable(255, 0);
  EXPECT_EQ(t255[0], 0.0f);
  EXPECT_EQ(t255[254], 1.0f);
  EXPECT_EQ(t255[255], static_cast<float>(std::log(256.0) / std::log(255.0)));
  EXPECT_NEAR(t255[255], 1.0007063f, 1e-7);
  // Under a maximum of 2 the entries run log 2 / log 2 = 1, log 3 / log 2 ≈ 1.585, up to log 256 /
  // log 2 = 8.
  const auto t2 = retinex::LogLookupTable(2, 1);
  EXPECT_EQ(t2[0], 0.0f);
  EXPECT_EQ(t2[1], 1.0f);
  EXPECT_NEAR(t2[2], 1.5849625f, 1e-7);
  EXPECT_EQ(t2[255], 8.0f);
}

TEST(LookupTables, MaximumZeroGivesNegativeZeroAndOneOverflows) {
  // log 0 is −infinity, so every entry log(i + 1) / −infinity is −0; a maximum of 1 divides by log
  // 1 = 0 instead and is refused, which is why the reference formulation requires maxima of 0 or
  // at least 2.
  const auto t0 = retinex::LogLookupTable(0, 2);
  for (float v : t0) {
    EXPECT_EQ(v, 0.0f);
    EXPECT_TRUE(std::signbit(v));
  }
  try {
    retinex::LogLookupTable(1, 2);
    FAIL() << "a maximum of 1 must overflow";
  } catch (const retinex::OverflowError& e) {
    EXPECT_NE(std::string(e.what()).find("red channel"), std::string::npos) << e.what();
  }
}

TEST(BackTransform, BytesOfPlaneValues) {
  // The byte is exp(5.54 · v) rounded to nearest and clamped: 1 gives 254.7 → 255, 0.5 gives 15.96
  // → 16, and −0.125 and −0.1252 fall either side of one half (0.5003 and 0.4998), giving 1 and 0.
  const std::pair<float, int> cases[] = {{1.0f, 255}, {0.0f, 1},    {0.5f, 16}, {-0.2f, 0},
                                         {-0.125f, 1}, {-0.1252f, 0}, {1.5f, 255}, {-1e30f, 0}};
  for (auto [v, byte] : cases) EXPECT_EQ(retinex::BackTransformByte(v, 0, 0, 0), byte) << v;
  // A large finite value clamps (1.5 gives about 4064) but 2.0, NaN and +infinity throw, while
  // −infinity is simply 0.
  EXPECT_THROW(retinex::BackTransformByte(2.0f, 0, 0, 0), retinex::OverflowError);
  EXPECT_THROW(retinex::BackTransformByte(std::numeric_limits<float>::quiet_NaN(), 0, 0, 0),
               retinex::OverflowError);
  EXPECT_THROW(retinex::BackTransformByte(std::numeric_limits<float>::infinity(), 0, 0, 0),
               retinex::OverflowError);
  EXPECT_EQ(retinex::BackTransformByte(-std::numeric_limits<float>::infinity(), 0, 0, 0), 0);
}

TEST(BackTransform, OverflowKeepsEarlierBytesAndLeavesLaterOnes) {
  // A 3x2 buffer, stride 12, every byte 9; the green value of pixel (1, 1) is 2.
  std::vector<std::uint8_t> bytes(24, 9);
  const retinex::PixelBuffer buffer{bytes.data(), 3, 2, 12};
  std::array<ChannelPlane, 3> planes;
  for (auto& plane : planes) plane.assign(6, 1.0f);
  planes[1][1 * 3 + 1] = 2.0f;
  try {
    retinex::BackTransform(planes, buffer);
    FAIL();
  } catch (const retinex::OverflowError& e) {
    EXPECT_NE(std::string(e.what()).find("green value"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(1, 1)"), std::string::npos) << e.what();
  }
  // Bytes are written pixel by pixel, blue, green, red within each, rows top-down, and the throw
  // comes at the overflowing byte: row 0, pixel (0, 1) and the blue of (1, 1) are 255, while the
  // green at byte 16, all after it and the row padding keep 9.
  const std::vector<std::uint8_t> expected = {255, 255, 255, 255, 255, 255, 255, 255, 255, 9, 9, 9,
                                              255, 255, 255, 255, 9,   9,   9,   9,   9,   9, 9, 9};
  EXPECT_EQ(bytes, expected);
}

void Fill(Cimage& image, std::uint32_t seed) {
  for (std::size_t i = 0; i < image.PixelBytes().size(); ++i) {
    // A fixed linear congruential sequence keeping the top byte of each state, so a seed always
    // gives the same picture and two images filled alike are identical.
    seed = seed * 1664525u + 1013904223u;
    image.PixelBytes()[i] = static_cast<std::uint8_t>(seed >> 24);
  }
}

TEST(Enhancement, RowPaddingIsNeverTouched) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(5, 7));  // 15 bytes of pixels, 1 of padding per row
  Fill(image, 1);
  std::vector<std::uint8_t> padding;
  // Width 5 makes rows 16 bytes apart, so byte 15 of each row is its padding.
  for (int y = 0; y < 7; ++y) padding.push_back(image.PixelBytes()[y * 16 + 15]);
  image.Frankle_Mccann_Retinex(3);
  for (int y = 0; y < 7; ++y) EXPECT_EQ(image.PixelBytes()[y * 16 + 15], padding[y]) << y;
}

TEST(Enhancement, SameInputGivesSameBytesAndCallsCompound) {
  Cimage a, b;
  ASSERT_TRUE(a.CreateNewImage(33, 17));
  ASSERT_TRUE(b.CreateNewImage(33, 17));
  Fill(a, 7);
  Fill(b, 7);
  a.Frankle_Mccann_Retinex(2);
  b.Frankle_Mccann_Retinex(2);
  ASSERT_TRUE(std::equal(a.PixelBytes().begin(), a.PixelBytes().end(), b.PixelBytes().begin()));
  const std::vector<std::uint8_t> once(a.PixelBytes().begin(), a.PixelBytes().end());
  a.Frankle_Mccann_Retinex(2);
  EXPECT_FALSE(std::equal(once.begin(), once.end(), a.PixelBytes().begin()))
      << "a second call enhances the result again";
}

TEST(Enhancement, ConstantBlackAndThinPictures) {
  struct Case {
    const char* name;
    int width, height;
    std::uint8_t blue, green, red;  // constant channel values; 0 = black
  };
  // Every case ends with planes of all ones: constant channels give uniform planes, black gives −0
  // planes whose ratio products are again 1, and a side of 1 runs no pass; exp(5.54) ≈ 254.7 then
  // rounds to 255.
  const Case cases[] = {
      {"black", 6, 5, 0, 0, 0},
      {"constant channels", 9, 9, 40, 200, 7},
      {"one pixel", 1, 1, 100, 3, 255},
      {"one column", 1, 12, 10, 20, 30},
  };
  for (const Case& c : cases) {
    Cimage image;
    ASSERT_TRUE(image.CreateNewImage(c.width, c.height));
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        auto* p = &image.PixelBytes()[static_cast<std::size_t>(y) * image.Stride() + 3 * x];
        p[0] = c.blue, p[1] = c.green, p[2] = c.red;
      }
    image.Frankle_Mccann_Retinex(8);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < 3 * c.width; ++x)
        ASSERT_EQ(image.PixelBytes()[static_cast<std::size_t>(y) * image.Stride() + x], 255)
            << c.name << " at byte " << x << " of row " << y;
  }
}

TEST(Enhancement, BlueMaximumOfOneOverflowsBeforeAnyByteIsWritten) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(4, 4));
  Fill(image, 3);
  // Blue bytes alternate 0 and 1 by pixel parity, so the blue maximum is 1, which the lookup table
  // refuses; the valid green and red bytes must stay unwritten too.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) image.PixelBytes()[y * 12 + 3 * x] = static_cast<std::uint8_t>((x + y) % 2);
  const std::vector<std::uint8_t> before(image.PixelBytes().begin(), image.PixelBytes().end());
  EXPECT_THROW(image.Frankle_Mccann_Retinex(8), retinex::OverflowError);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), image.PixelBytes().begin()));
}

TEST(Enhancement, WorkingArraysThatCannotBeHadAreACleanErrorWithTheBufferUnchanged) {
  for (const auto engine : {retinex::RetinexEngine::Plain, retinex::RetinexEngine::Fast}) {
    Cimage image;
    ASSERT_TRUE(image.CreateNewImage(64, 48));
    Fill(image, 11);
    const std::vector<std::uint8_t> before(image.PixelBytes().begin(), image.PixelBytes().end());
    retinex::SetWorkingMemoryLimit(10000);  // far less than the arrays of 3072 pixels take
    try {
      image.Frankle_Mccann_Retinex(8, engine);
      ADD_FAILURE() << "the enhancement ran beyond the working-memory limit";
    } catch (const retinex::OutOfMemoryError& e) {
      // The OutOfMemoryError's message must name the picture's size, here 64x48.
      EXPECT_NE(std::string(e.what()).find("64x48"), std::string::npos) << e.what();
    }
    // A limit of 0 restores the default, as the next call succeeding shows; the default itself is
    // above 2^28 bytes.
    retinex::SetWorkingMemoryLimit(0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image.PixelBytes().begin()));
    EXPECT_NO_THROW(image.Frankle_Mccann_Retinex(8, engine)) << "the default limit is back";
  }
  EXPECT_GT(retinex::DefaultWorkingMemoryLimit(), std::size_t{1} << 28);
}

// The fake tick source alternates a start just below the wrap and an end after it: 10 − 0xFFFFFFFA
// in 32-bit unsigned arithmetic is 16. g_reads is reset before each use so the first read is the
// start.
std::uint32_t g_ticks[2] = {0xFFFFFFFAu, 10};
int g_reads = 0;
std::uint32_t WrappingTicks() { return g_ticks[g_reads++ % 2]; }

TEST(Enhancement, EmptyBufferReturnsATimeAndTouchesNothing) {
  for (const RetinexEngine engine : {RetinexEngine::Plain, RetinexEngine::Fast}) {
    Cimage image;
    const auto dcs = platform::LiveDeviceContexts();
    const auto bitmaps = platform::LiveBitmaps();
    g_reads = 0;
    platform::SetTickSource(&WrappingTicks);
    // An image never created has no buffer; the call still reads the clock around its work and
    // returns 16, and the live counts of device contexts and bitmaps show it left none behind.
    const std::int32_t elapsed = image.Frankle_Mccann_Retinex(8, engine);
    platform::SetTickSource(nullptr);
    EXPECT_EQ(elapsed, 16) << "the time between the two tick reads";
    EXPECT_EQ(image.Pointer(), nullptr);
    EXPECT_TRUE(image.PixelBytes().empty());
    EXPECT_EQ(image.Width(), 0);
    EXPECT_EQ(image.Height(), 0);
    EXPECT_EQ(platform::LiveDeviceContexts(), dcs);
    EXPECT_EQ(platform::LiveBitmaps(), bitmaps);
  }
}

TEST(Enhancement, ElapsedTimeSurvivesTheTickWrap) {
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(3, 3));
  g_reads = 0;
  platform::SetTickSource(&WrappingTicks);
  // A 3x3 picture has a starting shift of 1 and so runs real passes between the reads; the elapsed
  // time is still 16 across the wrap.
  const std::int32_t elapsed = image.Frankle_Mccann_Retinex(1);
  platform::SetTickSource(nullptr);
  EXPECT_EQ(elapsed, 16);
}

}  // namespace
