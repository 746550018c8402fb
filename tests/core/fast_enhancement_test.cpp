// The fast enhancement against the plain one, byte for byte, and the numeric equalities it rests on.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "image/cimage.h"
#include "base/errors.h"
#include "base/vector_target.h"
#include "retinex/back_transform_thresholds.h"
#include "retinex/enhancement_steps.h"
#include "retinex/fast_enhancement.h"
#include "retinex/fast_propagation.h"
#include "retinex/plane_row_lookup.h"
#include "retinex/fast_row_kernels.h"
#include "retinex/fast_update_formula.h"
#include "retinex/prepare_engine.h"
#include "retinex/starting_shift.h"
#include "cimage_test_access.h"

namespace {

using retinex::Cimage;
using retinex::PixelBuffer;
using retinex::RetinexEngine;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Runs `check` once for every instruction set the kernels were built for that this machine runs
// (AVX-512, AVX2, SSE4, SSSE3, and the portable fallback on an x86-64 of today), with the kernels
// forced onto it.
template <typename Check>
void ForEachKernelTarget(Check check) {
  using retinex::VectorTarget;
  int ran = 0;
  for (VectorTarget target : {VectorTarget::Scalar, VectorTarget::Ssse3, VectorTarget::Sse4,
                              VectorTarget::Avx2, VectorTarget::Avx3}) {
    if (!retinex::VectorTargetRuns(target)) continue;
    retinex::ForceVectorTargetForTest(target);
    SCOPED_TRACE(retinex::fast::KernelTargetName());
    check();
    ++ran;
  }
  retinex::ForceVectorTargetForTest(std::nullopt);
  EXPECT_GE(ran, 1);
}

// The build each target names is the one that runs, and without forcing, the best this machine
// runs is chosen.
TEST(VectorTarget, EachTargetCallsItsOwnBuildAndTheBestIsChosen) {
  using retinex::VectorTarget;
  const std::pair<VectorTarget, std::string> names[] = {
      {VectorTarget::Scalar, "SCALAR"}, {VectorTarget::Ssse3, "SSSE3"}, {VectorTarget::Sse4, "SSE4"},
      {VectorTarget::Avx2, "AVX2"}, {VectorTarget::Avx3, "AVX3"}};
  std::string best;
  for (const auto& [target, name] : names) {
    if (!retinex::VectorTargetRuns(target)) continue;
    retinex::ForceVectorTargetForTest(target);
    const std::string ran = retinex::fast::KernelTargetName();
    // The portable build is Highway's scalar one or (with some compilers) its emulated vectors.
    if (target == VectorTarget::Scalar && ran == "EMU128") {
      best = ran;
      continue;
    }
    EXPECT_EQ(ran, name);
    best = ran;
  }
  retinex::ForceVectorTargetForTest(std::nullopt);
  EXPECT_EQ(retinex::fast::KernelTargetName(), best);
  EXPECT_TRUE(retinex::VectorTargetRuns(VectorTarget::Scalar));
}

// Equal bit for bit, or both NaN.
bool Same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

// ---------------------------------------------------------------------------------------------
// Whole pictures: the fast engine with 1, 2 and 3 threads against the plain engine.

enum class Content { Noise, Photo, LowRange, DarkChannel };

std::vector<std::uint8_t> MakePicture(int width, int height, int stride, Content content,
                                      std::mt19937& random) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride) * height);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());  // padding too
  std::uniform_int_distribution<int> noise(-20, 20);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        std::uint8_t& b = bytes[static_cast<std::size_t>(y) * stride + 3 * x + c];
        switch (content) {
          case Content::Noise:
            break;
          case Content::Photo:
            b = static_cast<std::uint8_t>(std::clamp(
                40 + 150 * x / std::max(width, 1) + 50 * y / std::max(height, 1) + 7 * c + noise(random),
                0, 255));
            break;
          case Content::LowRange:  // maxima of 2 or 3: table entries up to 8
            b = static_cast<std::uint8_t>(random() % (c == 0 ? 3 : 4));
            break;
          case Content::DarkChannel:  // red all 0: a plane of -0
            if (c == 2) b = 0;
            break;
        }
      }
    }
  }
  // No channel maximum of 1 (that overflows in the lookup table, tested apart).
  for (int c = 0; c < 3; ++c) {
    if (content != Content::DarkChannel || c != 2) bytes[c] = std::max<std::uint8_t>(bytes[c], 2);
  }
  return bytes;
}

std::vector<std::uint8_t> Plain(const std::vector<std::uint8_t>& input, int width, int height,
                                int iterations) {
  Cimage image;
  EXPECT_TRUE(image.CreateNewImage(width, height));
  std::copy(input.begin(), input.end(), image.PixelBytes().begin());
  image.Frankle_Mccann_Retinex(iterations, RetinexEngine::Plain);
  return {image.PixelBytes().begin(), image.PixelBytes().end()};
}

std::vector<std::uint8_t> Fast(std::vector<std::uint8_t> bytes, int width, int height, int stride,
                               int iterations, int threads) {
  retinex::fast::Enhance(PixelBuffer{bytes.data(), width, height, stride}, iterations, threads);
  return bytes;
}

int StrideOf(int width) { return (3 * width + 3) / 4 * 4; }

struct PictureCase {
  int width, height;
  std::vector<int> iterations;
  Content content;
};

void ExpectSameBytes(const PictureCase& c, std::mt19937& random) {
  const int stride = StrideOf(c.width);
  const auto input = MakePicture(c.width, c.height, stride, c.content, random);
  for (int iterations : c.iterations) {
    const auto expected = Plain(input, c.width, c.height, iterations);
    for (int threads : {1, 2, 3}) {
      const auto actual = Fast(input, c.width, c.height, stride, iterations, threads);
      ASSERT_EQ(actual, expected) << c.width << "x" << c.height << " content "
                                  << static_cast<int>(c.content) << ", " << iterations
                                  << " iterations, " << threads << " threads";
    }
  }
}

TEST(FastEnhancement, SameBytesAsPlainOnSmallPicturesOfEveryShape) {
  std::mt19937 random(5);
  // Every width modulo 4 (row padding of 0 to 3 bytes), single rows and columns, the smaller side
  // at and around powers of two (number of scales), and chains long enough to be cut in pieces.
  const int sides[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 64, 71};
  int n = 0;
  for (int w : sides) {
    for (int h : sides) {
      const Content content = static_cast<Content>(n++ % 4);
      ExpectSameBytes({w, h, {0, 1, 2, 5}, content}, random);
    }
  }
}

TEST(FastEnhancement, SameBytesAsPlainAcrossIterationCounts) {
  std::mt19937 random(6);
  // 17 and 33 pairs take several sweeps per scale, unevenly; -3 means no pass at all.
  for (const PictureCase& c : {PictureCase{130, 97, {-3, 3, 8, 17, 33}, Content::Photo},
                               PictureCase{97, 130, {1, 4, 16, 32}, Content::Noise},
                               PictureCase{203, 61, {7, 9}, Content::LowRange},
                               PictureCase{66, 255, {2, 6}, Content::DarkChannel}}) {
    ExpectSameBytes(c, random);
  }
}

TEST(FastEnhancement, SameBytesAsPlainOnLargerPictures) {
  std::mt19937 random(7);
  for (const PictureCase& c : {
           PictureCase{597, 388, {8}, Content::Photo},        // the sample's size
           // Wide rows: swept step by step rather than row by row, with few pairs per sweep, or
           // a single pass pair per scale.
           PictureCase{4001, 37, {1, 8}, Content::Noise},
           PictureCase{29, 3001, {5}, Content::LowRange},     // long chains, cut in pieces
           PictureCase{1931, 1543, {2}, Content::Photo},      // about three megapixels, 10 scales
       }) {
    ExpectSameBytes(c, random);
  }
}

TEST(FastEnhancement, SameBytesAsPlainWithEveryInstructionSet) {
  std::mt19937 random(10);
  const PictureCase cases[] = {{61, 37, {3}, Content::Photo}, {29, 70, {2}, Content::LowRange}};
  std::vector<std::vector<std::uint8_t>> inputs, expected;
  for (const PictureCase& c : cases) {
    inputs.push_back(MakePicture(c.width, c.height, StrideOf(c.width), c.content, random));
    expected.push_back(Plain(inputs.back(), c.width, c.height, c.iterations[0]));
  }
  int targets = 0;
  ForEachKernelTarget([&] {
    ++targets;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const PictureCase& c = cases[i];
      EXPECT_EQ(Fast(inputs[i], c.width, c.height, StrideOf(c.width), c.iterations[0], 2), expected[i])
          << c.width << "x" << c.height;
    }
  });
  EXPECT_GE(targets, 2) << "the portable fallback and at least one vector instruction set";
}

// Several threads enhancing at once, as the command-line tool's jobs do: each call must keep to
// its own working memory (once, two calls shared a thread arena and wrote past their scratch).
TEST(FastEnhancement, SameBytesAsPlainWhenCallsRunAtTheSameTime) {
  std::mt19937 random(11);
  const std::pair<int, int> sizes[] = {{5, 5}, {12, 3}, {61, 37}, {300, 200}};
  std::vector<std::vector<std::uint8_t>> inputs, expected;
  for (auto [w, h] : sizes) {
    inputs.push_back(MakePicture(w, h, StrideOf(w), Content::Photo, random));
    expected.push_back(Plain(inputs.back(), w, h, 4));
  }
  std::vector<std::vector<std::uint8_t>> results(3 * std::size(sizes));
  std::vector<std::thread> callers;
  // The engine's preparation, from two threads at once, runs among the calls (in a fresh process
  // it does its work then; the arenas it makes go to whichever call borrows them).
  for (int i = 0; i < 2; ++i) callers.emplace_back([] { retinex::PrepareEngine(); });
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] {
      const std::size_t k = i % std::size(sizes);
      const auto [w, h] = sizes[k];
      Cimage image;
      if (!image.CreateNewImage(w, h)) return;
      std::copy(inputs[k].begin(), inputs[k].end(), image.PixelBytes().begin());
      image.Frankle_Mccann_Retinex(4);
      results[i].assign(image.PixelBytes().begin(), image.PixelBytes().end());
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], expected[i % std::size(sizes)]) << "call " << i;
  }
}

TEST(FastEnhancement, DefaultEngineIsTheFastOneAndGivesThePlainBytes) {
  std::mt19937 random(8);
  const int width = 123, height = 45;
  const auto input = MakePicture(width, height, StrideOf(width), Content::Photo, random);
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(width, height));
  std::copy(input.begin(), input.end(), image.PixelBytes().begin());
  EXPECT_GE(image.Frankle_Mccann_Retinex(), 0);
  const std::vector<std::uint8_t> actual(image.PixelBytes().begin(), image.PixelBytes().end());
  EXPECT_EQ(actual, Plain(input, width, height, 8));
}

TEST(FastEnhancement, MaximumOfOneRaisesThePlainErrorAndWritesNothing) {
  std::mt19937 random(9);
  const int width = 6, height = 5, stride = StrideOf(width);
  auto input = MakePicture(width, height, stride, Content::Noise, random);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) input[y * stride + 3 * x + 1] = static_cast<std::uint8_t>((x + y) % 2);
  std::string plainMessage, fastMessage;
  Cimage image;
  ASSERT_TRUE(image.CreateNewImage(width, height));
  std::copy(input.begin(), input.end(), image.PixelBytes().begin());
  try {
    image.Frankle_Mccann_Retinex(8, RetinexEngine::Plain);
  } catch (const retinex::OverflowError& e) {
    plainMessage = e.what();
  }
  auto bytes = input;
  try {
    retinex::fast::Enhance(PixelBuffer{bytes.data(), width, height, stride}, 8, 2);
  } catch (const retinex::OverflowError& e) {
    fastMessage = e.what();
  }
  EXPECT_FALSE(plainMessage.empty());
  EXPECT_EQ(fastMessage, plainMessage);
  EXPECT_EQ(bytes, input);
}

TEST(FastEnhancement, EmptyPictureTouchesNothing) {
  Cimage image;
  EXPECT_GE(image.Frankle_Mccann_Retinex(8, RetinexEngine::Fast), 0);
  std::vector<std::uint8_t> bytes(8, 7);
  retinex::fast::Enhance(PixelBuffer{bytes.data(), 0, 2, 4}, 8, 2);
  retinex::fast::Enhance(PixelBuffer{bytes.data(), 2, 0, 8}, 8, 2);
  EXPECT_EQ(bytes, std::vector<std::uint8_t>(8, 7));
}

// ---------------------------------------------------------------------------------------------
// The update and the average: single-precision average equals the double-precision one.

// The plain pass, written out: NP in double then rounded, the average in double then rounded.
float PlainUpdate(float partner, float plane, float partnerPlane, float estimate) {
  double t = (double{partner} + double{plane}) - double{partnerPlane};
  if (t > 1.0) t = 1.0;
  const float np = static_cast<float>(t);
  return static_cast<float>((double{np} + double{estimate}) * 0.5);
}

// Floats of every kind the proof distinguishes: ordinary, tiny normals, subnormals, values whose
// sum is (near) subnormal, large ones below 2^127, ties.
float InterestingFloat(std::mt19937& random) {
  std::uniform_int_distribution<int> kind(0, 7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-149, 126);
  switch (kind(random)) {
    case 0: return unit(random) * 2.0f;
    case 1: return std::ldexp(unit(random), exponent(random));  // any magnitude
    case 2: return std::ldexp(unit(random), -126 + static_cast<int>(random() % 8));  // near 2^-126
    case 3: return std::bit_cast<float>(static_cast<std::uint32_t>(random() % 0x00800000u) |
                                        (random() % 2 ? 0x80000000u : 0u));  // subnormal
    case 4: return std::ldexp(1.0f + std::ldexp(static_cast<float>(random() % 2), -23), -125);
    case 5: return static_cast<float>(random() % 5) * 0.25f;  // exact quarters, 1.0 among them
    case 6: return std::ldexp(unit(random), 100 + static_cast<int>(random() % 27));  // large
    default: return -std::ldexp(1.0f, -(static_cast<int>(random() % 30)));
  }
}

TEST(FastNumerics, SinglePrecisionAverageEqualsDoublePrecisionAverage) {
  std::mt19937 random(11);
  for (int i = 0; i < 2'000'000; ++i) {
    const float a = InterestingFloat(random);
    // Half the time b nearly cancels a, so the sum lands in or near the subnormal range.
    const float b = (i % 2) ? InterestingFloat(random)
                            : std::nextafter(-a, (random() % 2) ? kInf : -kInf);
    const float single = (a + b) * 0.5f;
    const float twice = static_cast<float>((double{a} + double{b}) * 0.5);
    ASSERT_TRUE(Same(single, twice)) << a << " + " << b;
  }
  // The one case the proof excludes: a sum beyond the single range. The enhancement's values never
  // come near it (they stay within (-2^38, 1]).
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ((big + big) * 0.5f, kInf);
  EXPECT_EQ(static_cast<float>((double{big} + double{big}) * 0.5), big);
}

// A plane value as the enhancement makes them: an entry of the logarithm table of some maximum.
float TableValue(std::mt19937& random) {
  const auto maximum = static_cast<std::uint8_t>(2 + random() % 254);
  return retinex::LogLookupTable(maximum, 0)[random() % 256];
}

// An estimate that meets the fast halving's condition: 0, or at least 2^-100 in magnitude.
float EstimateOnGrid(std::mt19937& random) {
  const float v = InterestingFloat(random);
  return (v != 0.0f && std::abs(v) < 0x1p-100f) ? 0.0f : v;
}

// The doubled estimates (2 * OP) give twice the plain pass's value: the exact halving for every
// input, the fast one for inputs on the grid the propagation guarantees it.
TEST(FastNumerics, UpdatedDoubledEstimateEqualsThePlainPass) {
  using retinex::fast::UpdatedDoubledEstimate;
  std::mt19937 random(12);
  std::uniform_real_distribution<float> plane(0.0f, 8.0f);
  for (bool exact : {true, false}) {
    // Any estimate and plane value for the exact halving (tiny partners among them); for the fast
    // one, estimates on the grid and plane values from the logarithm tables.
    const auto estimate = [&] { return exact ? InterestingFloat(random) : EstimateOnGrid(random); };
    const auto value = [&] { return exact ? plane(random) : TableValue(random); };
    for (int i = 0; i < 2'000'000; ++i) {
      const float partner = estimate() * ((exact && i % 3 == 0) ? 1e-30f : 1.0f);
      const float r = (i % 5) ? value() : 0.0f;
      const float rp = (i % 7) ? value() : r;
      const float own = estimate();
      const float expected = 2.0f * PlainUpdate(partner, r, rp, own);
      ASSERT_TRUE(Same(UpdatedDoubledEstimate(2.0f * partner, r, rp, 2.0f * own, exact), expected))
          << (exact ? "exact " : "fast ") << partner << " " << r << " " << rp << " " << own;
    }
  }
  // Off the grid the fast halving is wrong, which is why the exact one exists: an estimate of
  // 3 * 2^-149 whose partner adds nothing averages to 1.5 * 2^-149, which rounds to 2 * 2^-149.
  const float tiny = 3 * 0x1p-149f;
  EXPECT_EQ(PlainUpdate(0.0f, 0.5f, 0.5f, tiny), 2 * 0x1p-149f);
  EXPECT_EQ(UpdatedDoubledEstimate(0.0f, 0.5, 0.5, 2.0f * tiny, true), 4 * 0x1p-149f);
  EXPECT_EQ(UpdatedDoubledEstimate(0.0f, 0.5, 0.5, 2.0f * tiny, false), 3 * 0x1p-149f);
  // Reset: strictly above 1 becomes 1; exactly 1 passes; NaN passes unchanged.
  for (bool exact : {false, true}) {
    EXPECT_EQ(UpdatedDoubledEstimate(2.0f, 0.75, 0.25, 2.0f, exact), 2.0f);
    EXPECT_EQ(UpdatedDoubledEstimate(1.0f, 0.75, 0.25, 0.0f, exact), 1.0f);
    EXPECT_TRUE(std::isnan(UpdatedDoubledEstimate(kNaN, 0.5, 0.25, 2.0f, exact)));
  }
}

// The vector row kernel against the plain passes on one row: vertical with the partner row, then
// horizontal at `shift`, each rounded to single precision and averaged as the plain pass does. The
// kernel carries the estimates doubled; both halvings are checked, the fast one on the grid.
TEST(FastNumerics, RowKernelEqualsThePlainPassesOnOneRow) {
  ForEachKernelTarget([] {
  std::mt19937 random(13);
  std::uniform_real_distribution<float> planeValue(0.0f, 8.0f);
  for (bool exact : {true, false}) {
  SCOPED_TRACE(exact ? "exact halving" : "fast halving");
  const auto estimate = [&] { return exact ? InterestingFloat(random) : EstimateOnGrid(random); };
  const auto value = [&] { return exact ? planeValue(random) : TableValue(random); };
  for (int width = 1; width <= 70; ++width) {
    for (int shift : {1, -1, 2, -2, 3, 5, -7, 8, -8, 16, 33, -33, width - 1, -width, width + 3}) {
      if (shift == 0) continue;
      for (bool hasPartner : {false, true}) {
        std::vector<float> in(width), partner(width), out(width), scratch(width), plane(width), partnerPlane(width);
        for (int x = 0; x < width; ++x) {
          in[x] = estimate();
          partner[x] = estimate();
          plane[x] = value();
          partnerPlane[x] = (x % 4) ? value() : plane[x];
          if (x % 11 == 3) in[x] = kNaN;
          if (x % 13 == 5) partner[x] = std::abs(partner[x]) + 2.0f;  // reset at 1
        }
        std::vector<double> wide(plane.begin(), plane.end()), partnerWide(partnerPlane.begin(), partnerPlane.end());
        std::vector<float> inDoubled(width), partnerDoubled(width);
        for (int x = 0; x < width; ++x) {
          inDoubled[x] = 2.0f * in[x];
          partnerDoubled[x] = 2.0f * partner[x];
        }
        retinex::fast::UpdateRowPair(out.data(), hasPartner ? partnerDoubled.data() : nullptr,
                                     inDoubled.data(), wide.data(),
                                     hasPartner ? partnerWide.data() : nullptr, scratch.data(),
                                     width, shift, exact);
        std::vector<float> vertical = in;
        if (hasPartner) {
          for (int x = 0; x < width; ++x) vertical[x] = PlainUpdate(partner[x], plane[x], partnerPlane[x], in[x]);
        }
        for (int x = 0; x < width; ++x) {
          const int p = x - shift;
          const float expected = (p >= 0 && p < width)
                                     ? PlainUpdate(vertical[p], plane[x], plane[p], vertical[x])
                                     : vertical[x];
          ASSERT_TRUE(Same(out[x], 2.0f * expected)) << "width " << width << " shift " << shift << " x " << x;
        }
      }
    }
  }
  }
  });
}

// Comparing from differences: the plain pass rounds OP[p] + R[q] and then subtracts R[p], the
// difference form rounds once. An estimate of 2^-31 + 2^-54 beside R[q] = 1 loses its last bit in
// the plain sum, and 3 * 2^-8 + 2^-31 is then a tie of single precision, rounded to even, while the
// exact value lies above it. The sweep condition refuses estimates that small, and accepts those
// that keep the plain arithmetic exact.
TEST(FastNumerics, DifferencesNeedTheSweepCondition) {
  using retinex::fast::DifferencesExactForSweep;
  using retinex::fast::TableRange;
  const float partner = 0x1p-31f + 0x1p-54f;
  const float r = 1.0f, rp = 1.0f - 3 * 0x1p-8f;
  const float plain = PlainUpdate(partner, r, rp, 0.0f);
  const float fromDifference = 0.5f * retinex::fast::UpdatedDoubledEstimateFromDifference(
                                          2.0f * partner, double{r} - double{rp}, 0.0f, true);
  EXPECT_EQ(plain, 0.5f * 3 * 0x1p-8f);
  EXPECT_EQ(fromDifference, 0.5f * (3 * 0x1p-8f + 0x1p-30f));
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const TableRange logs{1.0, 1.0};  // a logarithm table of maximum 255: entries in [0, 1.0007]
  const TableRange lows{1.5849625, 1.5849625};  // of maximum 2
  const struct {
    float smallest, largest;  // of the doubled estimates; 0: none nonzero
    std::int64_t passes;
    TableRange table;
    bool safe;
  } cases[] = {
      {2.0f * partner, 2.0f, 2, logs, false},  // the estimate above
      {2.0f, 2.0f, 16, logs, true},             // a channel's first sweep
      {0x1p-8f, 2.0f, 16, logs, true},          // estimates down to 2^-9: grid 2^-32, 2^-47 at the end
      {0x1p-9f, 2.0f, 16, logs, false},         // one binade lower: too fine for 16 passes
      {0x1p-9f, 2.0f, 14, logs, true},          // ... but not for 14
      {0x1p-7f, 0x1p6f, 16, lows, true},
      {0x1p-7f, 0x1p8f, 16, lows, false},       // large estimates need room too
      {0.0f, 0.0f, 16, logs, true},             // every estimate 0
      {0x1p-27f, 2.0f, 2, TableRange{0.0, 0.0}, true},   // the finest grid that fits: 2^-51, then 2^-52
      {0x1p-28f, 2.0f, 2, TableRange{0.0, 0.0}, false},  // 2^-52, then 2^-53
      {0x1p-149f, 2.0f, 2, logs, false},        // subnormal
      {2.0f, kInf, 2, logs, false},
      {2.0f, kNaN, 2, logs, false},
      {2.0f, 2.0f, 0, logs, false},             // no pass
      {2.0f, 2.0f, 2, TableRange{kInf, 1.0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DifferencesExactForSweep(c.smallest == 0.0f ? 0u : bits(c.smallest),
                                       std::isnan(c.largest) ? 0x7FC00000u : bits(c.largest),
                                       c.passes, c.table),
              c.safe)
        << c.smallest << " .. " << c.largest << ", " << c.passes << " passes, span " << c.table.span;
  }
}

// high + low is the exact difference, high its rounding to single precision; the result says
// whether every low is 0. At every length, with and without pairs whose difference is no float.
TEST(FastNumerics, SplitDifferencesAreExact) {
  ForEachKernelTarget([] {
    std::mt19937 random(15);
    const retinex::LookupTable table = retinex::LogLookupTable(255, 0);
    for (std::size_t count = 0; count <= 50; ++count) {
      for (bool allFloats : {true, false}) {
        std::vector<float> a(count), b(count), high(count + 1, -1.0f), low(count + 1, -1.0f);
        for (std::size_t i = 0; i < count; ++i) {
          // Bytes of 15 and above have entries of one binade, whose differences are floats.
          a[i] = table[15 + random() % 241];
          b[i] = table[15 + random() % 241];
        }
        if (!allFloats && count > 0) {
          const std::size_t at = random() % count;
          a[at] = table[255];
          b[at] = table[1];  // 1.0007 - 0.125: 26 significant bits
        }
        const bool floats = retinex::fast::SplitDifferences(high.data(), low.data(), a.data(),
                                                            b.data(), count);
        EXPECT_EQ(floats, allFloats || count == 0) << count;
        for (std::size_t i = 0; i < count; ++i) {
          const double exact = double{a[i]} - double{b[i]};
          ASSERT_EQ(high[i], static_cast<float>(exact)) << count << " at " << i;
          ASSERT_EQ(double{high[i]} + double{low[i]}, exact) << count << " at " << i;
        }
        EXPECT_EQ(high[count], -1.0f) << "written past the end";
        EXPECT_EQ(low[count], -1.0f) << "written past the end";
      }
    }
  });
}

// A row's differences in one go, against SplitDifferences on each part: the highs, and the lows of
// a kind written (all of them, zeros before the first that is not 0) exactly when one is not 0,
// otherwise left untouched. Every length up to a few vectors, shifts of both signs and past the
// row, with and without a vertical partner, with the first low that is not 0 anywhere.
TEST(FastNumerics, RowDifferencesInOneGo) {
  ForEachKernelTarget([] {
    std::mt19937 random(18);
    const retinex::LookupTable table = retinex::LogLookupTable(255, 0);
    constexpr float kUntouched = -5.0f;
    for (std::size_t width = 1; width <= 70; width += (width < 20 ? 1 : 7)) {
      const auto n = static_cast<std::int64_t>(width);
      for (std::int64_t shift : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{5}, std::int64_t{-16},
                                 std::int64_t{17}, -n, n + 2}) {
        for (bool partner : {false, true}) {
          for (int dark : {-1, 0, 1, 2}) {  // where a pair whose difference is no float goes
            std::vector<float> plane(width), above(width);
            for (std::size_t x = 0; x < width; ++x) {
              plane[x] = table[15 + random() % 241];  // one binade: every difference a float
              above[x] = table[15 + random() % 241];
            }
            if (dark >= 0) {
              const std::size_t at = dark == 0 ? 0 : dark == 1 ? width / 2 : width - 1;
              plane[at] = table[1];  // 0.125 beside entries near 1: 26 significant bits
              above[at] = table[255];
            }
            std::vector<float> rows[4];
            for (auto& row : rows) row.assign(width, kUntouched);
            const unsigned lows = retinex::fast::SplitRowDifferences(
                {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()}, plane.data(),
                partner ? above.data() : nullptr, width, shift);
            const std::string where = "width " + std::to_string(width) + " shift " + std::to_string(shift) +
                                      (partner ? " partner" : "") + " dark " + std::to_string(dark);
            // The expected differences, part by part.
            std::vector<float> high(width, kUntouched), low(width, kUntouched);
            bool verticalFloats = true;
            if (partner) verticalFloats = retinex::fast::SplitDifferences(high.data(), low.data(), plane.data(), above.data(), width);
            EXPECT_EQ((lows & 1u) != 0, !verticalFloats) << where;
            for (std::size_t x = 0; x < width; ++x) {
              ASSERT_EQ(rows[0][x], high[x]) << where << " vertical at " << x;
              ASSERT_EQ(rows[1][x], verticalFloats ? kUntouched : low[x]) << where << " vertical low at " << x;
            }
            const std::int64_t first = std::clamp<std::int64_t>(shift > 0 ? shift : 0, 0, n);
            const std::int64_t end = std::clamp<std::int64_t>(shift > 0 ? n : n + shift, 0, n);
            high.assign(width, kUntouched);
            low.assign(width, kUntouched);
            bool horizontalFloats = true;
            if (first < end) {
              horizontalFloats = retinex::fast::SplitDifferences(high.data() + first, low.data() + first,
                                                                 plane.data() + first, plane.data() + first - shift,
                                                                 static_cast<std::size_t>(end - first));
            }
            EXPECT_EQ((lows & 2u) != 0, !horizontalFloats) << where;
            for (std::size_t x = 0; x < width; ++x) {
              ASSERT_EQ(rows[2][x], high[x]) << where << " horizontal at " << x;
              ASSERT_EQ(rows[3][x], horizontalFloats ? kUntouched : low[x]) << where << " horizontal low at " << x;
            }
          }
        }
      }
    }
  });
}

// The differences a row's pair of passes compares with, split into the four rows given (vertical
// high and low, horizontal high and low) as a sweep forms them; a row of lows that are all 0 is
// left out.
retinex::fast::RowDifferences DifferencesOfRow(const float* plane, const float* partnerPlane,
                                               float* const (&rows)[4], int width, int shift) {
  const bool verticalFloats = retinex::fast::SplitDifferences(rows[0], rows[1], plane, partnerPlane, width);
  const int first = shift > 0 ? shift : 0, end = shift > 0 ? width : width + shift;
  bool horizontalFloats = true;
  if (first < end) {
    horizontalFloats = retinex::fast::SplitDifferences(rows[2] + first, rows[3] + first, plane + first,
                                                       plane + first - shift, end - first);
  }
  return {rows[0], verticalFloats ? nullptr : rows[1], rows[2], horizontalFloats ? nullptr : rows[3]};
}

// The row kernel comparing from differences against the plain passes, on estimates at the edge of
// what the sweep condition accepts for one pair: magnitudes down to 2^-24, whose sums with the
// plane values take 49 bits. Plane values from logarithm tables, dark and bright entries mixed so
// that some differences are no floats. The rows lie in one buffer as the sweeps keep them (so the
// horizontal pass's vectors line up with them), or one float off.
TEST(FastNumerics, RowKernelFromDifferencesEqualsThePlainPasses) {
  ForEachKernelTarget([] {
  std::mt19937 random(16);
  std::uniform_int_distribution<int> exponent(-24, 0);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  const auto estimate = [&]() -> float {
    if (random() % 9 == 0) return 0.0f;
    const float v = std::ldexp(mantissa(random), exponent(random)) * 0.5f;
    return random() % 2 ? v : -v;
  };
  const retinex::fast::TableRange range{1.0007, 1.0007};
  for (bool exact : {true, false}) {
  SCOPED_TRACE(exact ? "exact halving" : "fast halving");
  for (int width : {1, 5, 16, 17, 40, 61}) {
    for (int shift : {1, -1, 3, -7, 16, -16, 19, -33, width - 1, -width, width + 3}) {
      if (shift == 0) continue;
      for (bool darkPixels : {false, true}) {
      for (int skew : {0, 1}) {
        // Rows: in, partner, out, scratch, plane, partner plane, and four of differences.
        const int pitch = (width + 15) / 16 * 16;
        std::vector<float> buffer(static_cast<std::size_t>(11 * pitch + 16 + skew));
        float* const base = buffer.data() + (16 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64 / 4) % 16 + skew;
        const auto row = [&](int r) { return base + r * pitch; };
        const retinex::LookupTable table = retinex::LogLookupTable(255, 0);
        const auto value = [&] {
          return table[darkPixels && random() % 4 == 0 ? random() % 15 : 15 + random() % 241];
        };
        for (int x = 0; x < width; ++x) {
          row(0)[x] = estimate();
          row(1)[x] = estimate();
          row(4)[x] = value();
          row(5)[x] = value();
        }
        std::vector<float> doubled(2 * width);
        for (int x = 0; x < width; ++x) {
          doubled[x] = 2.0f * row(0)[x];
          doubled[width + x] = 2.0f * row(1)[x];
        }
        const auto measured = retinex::fast::MagnitudeRangeBits(doubled.data(), doubled.size());
        ASSERT_TRUE(retinex::fast::DifferencesExactForSweep(measured.smallestNonzero, measured.largest,
                                                            2, range));
        for (bool hasPartner : {false, true}) {
          float* const plane = row(4);
          float* const differenceRows[4] = {row(6), row(7), row(8), row(9)};
          const auto differences = DifferencesOfRow(plane, row(5), differenceRows, width, shift);
          std::vector<float> in(doubled.begin(), doubled.begin() + width);
          std::copy(in.begin(), in.end(), row(10));
          retinex::fast::UpdateRowPairFromDifferences(row(2), hasPartner ? doubled.data() + width : nullptr,
                                                      row(10), differences, row(3), width, shift, exact);
          std::vector<float> vertical(row(0), row(0) + width);
          if (hasPartner) {
            for (int x = 0; x < width; ++x) vertical[x] = PlainUpdate(row(1)[x], plane[x], row(5)[x], row(0)[x]);
          }
          for (int x = 0; x < width; ++x) {
            const int p = x - shift;
            const float expected = (p >= 0 && p < width)
                                       ? PlainUpdate(vertical[p], plane[x], plane[p], vertical[x])
                                       : vertical[x];
            ASSERT_TRUE(Same(row(2)[x], 2.0f * expected))
                << "width " << width << " shift " << shift << " x " << x << " skew " << skew
                << (darkPixels ? " dark" : "");
          }
        }
      }
      }
    }
  }
  }
  });
}

// Several levels of one row at once, each level's ring row updated in place, against the plain
// passes level after level: the results, and each ring row's new contents (the level's input).
// Shifts under a vector and of whole vectors (the levels then go together on AVX-512) and others,
// counts of levels up to a sweep's, partner rows that are the ring rows themselves, apart from
// them, or none (a chain's first row), and results written over the input row. Nothing is written
// past a row's end.
TEST(FastNumerics, RowLevelsInPlaceEqualThePlainPassesLevelByLevel) {
  ForEachKernelTarget([] {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> exponent(-8, 0);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  const auto estimate = [&]() -> float {  // an estimate (not doubled)
    if (random() % 9 == 0) return 0.0f;
    const float v = std::ldexp(mantissa(random), exponent(random)) * 0.5f;
    return random() % 2 ? v : -v;
  };
  const retinex::LookupTable table = retinex::LogLookupTable(255, 0);
  const retinex::fast::TableRange range{1.0007, 1.0007};
  enum Partners { kInPlace, kApart, kNone };
  constexpr float kUntouched = -7.0f;
  for (bool exact : {false, true}) {
  SCOPED_TRACE(exact ? "exact halving" : "fast halving");
  for (int width : {1, 5, 17, 40, 61, 100, 133}) {
    const int pitch = (width + 15) / 16 * 16;
    for (int shift : {1, -1, 3, -7, 8, -15, 16, -16, 19, 32, -48, 64, -80, 128, width - 1, -width}) {
      if (shift == 0) continue;
      for (std::size_t count : {1, 3, 4, 8}) {
        for (Partners partners : {kInPlace, kApart, kNone}) {
          for (bool darkPixels : {false, true}) {
            for (bool outOverIn : {false, true}) {
              // Rows: in, out, plane, partner plane, four of differences, the scratch, then the
              // partner rows and the ring rows of the levels.
              const int scratchAt = 8;
              const int partnerAt = scratchAt + static_cast<int>(retinex::fast::kRowLevelsScratchRows);
              const int ringAt = partnerAt + 8;
              std::vector<float> buffer(static_cast<std::size_t>((ringAt + 8) * pitch + 16), kUntouched);
              float* const base = buffer.data() + (16 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64 / 4) % 16;
              const auto row = [&](int r) { return base + r * pitch; };
              const auto value = [&] {
                return table[darkPixels && random() % 4 == 0 ? random() % 15 : 15 + random() % 241];
              };
              std::vector<float> in(width);  // estimates, not doubled
              std::vector<std::vector<float>> partner(count, std::vector<float>(width));
              for (int x = 0; x < width; ++x) {
                in[x] = estimate();
                row(0)[x] = 2.0f * in[x];
                row(2)[x] = value();
                row(3)[x] = value();
                for (std::size_t l = 0; l < count; ++l) {
                  partner[l][x] = estimate();
                  row(partnerAt + static_cast<int>(l))[x] = 2.0f * partner[l][x];
                }
              }
              std::vector<float> doubled;
              for (int x = 0; x < width; ++x) {
                doubled.push_back(2.0f * in[x]);
                for (std::size_t l = 0; l < count; ++l) doubled.push_back(2.0f * partner[l][x]);
              }
              const auto measured = retinex::fast::MagnitudeRangeBits(doubled.data(), doubled.size());
              ASSERT_TRUE(retinex::fast::DifferencesExactForSweep(
                  measured.smallestNonzero, measured.largest, 2 * static_cast<std::int64_t>(count), range));
              const float* const plane = row(2);
              float* const differenceRows[4] = {row(4), row(5), row(6), row(7)};
              const auto differences = DifferencesOfRow(plane, row(3), differenceRows, width, shift);
              std::array<retinex::fast::LevelRows, 8> levels;
              for (std::size_t l = 0; l < count; ++l) {
                float* const partnerRow = row(partnerAt + static_cast<int>(l));
                levels[l].partnerIn = partners == kNone ? nullptr : partnerRow;
                levels[l].ringOut = partners == kInPlace ? partnerRow : row(ringAt + static_cast<int>(l));
              }
              float* const out = outOverIn ? row(0) : row(1);
              retinex::fast::UpdateRowLevelsInPlace(row(0), levels.data(), count, out, differences,
                                                    row(scratchAt), width, shift, exact);
              // The plain passes, level after level.
              std::vector<float> current = in;
              const auto where = [&] {
                return "width " + std::to_string(width) + " shift " + std::to_string(shift) + " levels " +
                       std::to_string(count) + " partners " + std::to_string(partners) +
                       (darkPixels ? " dark" : "") + (outOverIn ? " over the input" : "");
              };
              for (std::size_t l = 0; l < count; ++l) {
                std::vector<float> vertical = current;
                if (partners != kNone) {
                  for (int x = 0; x < width; ++x) vertical[x] = PlainUpdate(partner[l][x], plane[x], row(3)[x], current[x]);
                }
                std::vector<float> next(width);
                for (int x = 0; x < width; ++x) {
                  const int p = x - shift;
                  next[x] = (p >= 0 && p < width) ? PlainUpdate(vertical[p], plane[x], plane[p], vertical[x])
                                                  : vertical[x];
                }
                const float* const ring = levels[l].ringOut;
                for (int x = 0; x < width; ++x) {
                  ASSERT_TRUE(Same(ring[x], 2.0f * current[x])) << where() << ": ring row " << l << " at " << x;
                }
                for (int x = width; x < pitch; ++x) ASSERT_EQ(ring[x], kUntouched) << where() << ": past the ring row";
                current = next;
              }
              for (int x = 0; x < width; ++x) {
                ASSERT_TRUE(Same(out[x], 2.0f * current[x])) << where() << " at " << x;
              }
              for (int x = width; x < pitch; ++x) ASSERT_EQ(out[x], kUntouched) << where() << ": past the results";
            }
          }
        }
      }
    }
  }
  }
  });
}

// Plane rows from bytes, widened or not: every table value bit for bit, at every length and
// alignment of the bytes, 64 at a time (with AVX-512's byte permutes where present) and one by one.
TEST(FastNumerics, PlaneRowLookupGivesTheTableValues) {
  std::mt19937 random(14);
  retinex::LookupTable table;
  for (auto& v : table) v = std::bit_cast<float>(static_cast<std::uint32_t>(random()));  // every byte pattern
  table[7] = kNaN;
  const retinex::fast::PlaneRowLookup lookup(table);
  ForEachKernelTarget([&] {
    std::vector<std::uint8_t> bytes(300);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (std::size_t i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    for (std::size_t offset : {0, 1, 5}) {
      for (std::size_t count = 0; count + offset <= bytes.size(); count += (count < 140 ? 1 : 37)) {
        std::vector<double> row(count + 1, -1.0);
        lookup.Widen(row.data(), bytes.data() + offset, count);
        for (std::size_t i = 0; i < count; ++i) {
          const double expected = table[bytes[offset + i]];
          ASSERT_EQ(std::bit_cast<std::uint64_t>(row[i]), std::bit_cast<std::uint64_t>(expected))
              << "offset " << offset << " count " << count << " at " << i;
        }
        ASSERT_EQ(row[count], -1.0) << "written past the end";
        std::vector<float> values(count + 1, -1.0f);
        lookup.LookUp(values.data(), bytes.data() + offset, count);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(values[i]), std::bit_cast<std::uint32_t>(table[bytes[offset + i]]))
              << "offset " << offset << " count " << count << " at " << i;
        }
        ASSERT_EQ(values[count], -1.0f) << "written past the end";
      }
    }
  });
}

// The smallest nonzero and the largest magnitude of a row, which decide how a sweep may compute.
TEST(FastNumerics, MagnitudeRangeOfARow) {
  ForEachKernelTarget([] {
    const float denormal = 0x1p-140f;
    const struct {
      std::vector<float> row;
      float smallest;  // 0: no nonzero value
      float largest;
    } cases[] = {
        {{0.0f}, 0.0f, 0.0f},
        {std::vector<float>(37, -0.0f), 0.0f, 0.0f},
        {{1.0f, -0.25f, 0.0f, 3.0f}, 0.25f, 3.0f},
        {{0.5f, -kInf, 0.75f, 0.0f, 0.5f, 2.0f, 1.0f, 0.5f, 0.625f}, 0.5f, kInf},
        {{0.5f, kNaN, -kInf, 0.75f, 0.0f, 0.5f, 2.0f, 1.0f, 0.5f, 0.625f}, 0.5f, kNaN},
        {{kNaN}, kNaN, kNaN},
    };
    const auto expectBits = [](std::uint32_t bits, float expected) {
      if (std::isnan(expected)) {
        EXPECT_GT(bits, 0x7F800000u);
      } else {
        EXPECT_EQ(bits, std::bit_cast<std::uint32_t>(expected));
      }
    };
    for (const auto& c : cases) {
      const auto range = retinex::fast::MagnitudeRangeBits(c.row.data(), c.row.size());
      expectBits(range.smallestNonzero, c.smallest);
      expectBits(range.largest, c.largest);
    }
    // The smallest and the largest at every position of rows of every length, vector tails included.
    for (std::size_t length = 3; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::vector<float> row(length, 1.5f);
        row[(at + 1) % length] = (at % 3) ? 0.0f : -7.0f;
        row[at] = (at % 2) ? -denormal : denormal;
        const auto range = retinex::fast::MagnitudeRangeBits(row.data(), length);
        ASSERT_EQ(range.smallestNonzero, std::bit_cast<std::uint32_t>(denormal)) << length << " " << at;
        ASSERT_EQ(range.largest, std::bit_cast<std::uint32_t>((at % 3) ? 1.5f : 7.0f)) << length << " " << at;
      }
    }
  });
}

// ---------------------------------------------------------------------------------------------
// One channel's propagation, value by value against the plain one.

// Where the plane rows of a propagation come from: a plane array, the channel's bytes on their own,
// or those bytes in the result array, which the last sweep overwrites with the results.
enum class PlaneSource { PlaneArray, SeparateBytes, BytesReplacedByResults };

// The final estimates of the fast propagation of one channel of `bytes` (width * height, row-major),
// cut for `planThreads` threads and run by `threads`; the result bytes into `resultBytes` if given.
std::vector<float> FastFinalEstimates(const std::vector<std::uint8_t>& bytes, int width, int height,
                                      int iterations, int planThreads, int threads, PlaneSource source,
                                      std::vector<std::uint8_t>* resultBytesOut = nullptr) {
  const int stride = StrideOf(width);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[static_cast<std::size_t>(y) * stride + 3 * x] = bytes[y * width + x];
  }
  const std::uint8_t maximum = *std::max_element(bytes.begin(), bytes.end());
  const retinex::LookupTable table = retinex::LogLookupTable(maximum, 0);
  const auto plan = retinex::fast::PlanPropagation(width, height, iterations,
                                                    retinex::StartingShift(std::min(width, height)), planThreads);
  const auto rows = static_cast<std::size_t>(plan.pitch) * height;
  std::vector<float> plane(rows), estimates(rows), halos(plan.haloFloats + 1);
  std::vector<std::uint8_t> haloBytes(plan.haloBytes + 1);
  std::vector<float> scratch(plan.scratchFloatsPerThread * std::max(planThreads, threads));
  std::vector<double> planeRows(plan.scratchDoublesPerThread * std::max(planThreads, threads));
  std::vector<std::uint8_t> resultBytes(bytes.size());
  if (source == PlaneSource::BytesReplacedByResults) resultBytes = bytes;
  std::vector<float> finals(bytes.size(), kNaN);
  retinex::fast::ChannelBytes outcome{resultBytes.data(), bytes.size()};
  const std::uint8_t* separate = source == PlaneSource::SeparateBytes            ? bytes.data()
                                 : source == PlaneSource::BytesReplacedByResults ? resultBytes.data()
                                                                                 : nullptr;
  retinex::fast::ChannelTransforms transforms{
      PixelBuffer{pixels.data(), width, height, stride}, 0, &table, &outcome, separate, finals.data()};
  transforms.bytesReplacedByResults = source == PlaneSource::BytesReplacedByResults;
  tbb::task_arena(threads).execute([&] {
    retinex::fast::PropagateChannel(plan, transforms,
                                    source == PlaneSource::PlaneArray ? plane.data() : nullptr,
                                    estimates.data(), halos.data(), haloBytes.data(), scratch.data(),
                                    planeRows.data());
  });
  if (resultBytesOut != nullptr) *resultBytesOut = resultBytes;
  return finals;
}

// Dark dots in a bright field: a dot whose partner is bright gets t = 0 and its estimate halves in
// every such pass, until it is a subnormal and halving it rounds. Past the first 123 passes the
// propagation must then use the exact halving (with the fast one throughout, the dot pictures
// below end with 2 to 5 values off in their last bit), and it must keep the fast one where no
// estimate is that small. Against the plain propagation, value by value, with one and two
// threads, with and without a plane array.
TEST(FastPropagation, FinalEstimatesEqualThePlainOnesAlsoWhenEstimatesBecomeSubnormal) {
  const struct {
    int width, height, iterations;
    int dotWidth, dotHeight, dotStepX, dotStepY;  // 0: a picture of random values instead
  } cases[] = {{40, 37, 26, 2, 2, 6, 5}, {48, 45, 26, 3, 2, 7, 6}, {57, 54, 26, 3, 2, 7, 6},
               {37, 29, 30, 0, 0, 0, 0}};
  std::mt19937 random(21);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.width) * c.height);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // 254 is exactly 1 on the table of maximum 255 (one pixel), so a dot next to it gets t = 0.
        const bool dark = c.dotWidth > 0 && x % c.dotStepX < c.dotWidth && y % c.dotStepY < c.dotHeight;
        bytes[y * c.width + x] = c.dotWidth > 0 ? (dark ? 0 : 254) : static_cast<std::uint8_t>(40 + random() % 200);
      }
    }
    bytes.back() = 255;
    const retinex::LookupTable table = retinex::LogLookupTable(255, 0);
    retinex::ChannelPlane plain(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) plain[i] = table[bytes[i]];
    retinex::CimageTestAccess::RetinexChannel(plain, c.width, c.height, c.iterations);
    if (c.dotWidth > 0) {  // the fixture does reach the subnormal range
      EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](float v) {
        return v != 0.0f && std::abs(v) < std::numeric_limits<float>::min();
      })) << c.width << "x" << c.height;
    }
    for (int threads : {1, 2}) {
      for (PlaneSource source : {PlaneSource::PlaneArray, PlaneSource::SeparateBytes}) {
        const std::vector<float> fast =
            FastFinalEstimates(bytes, c.width, c.height, c.iterations, threads, threads, source);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          ASSERT_TRUE(Same(fast[i], plain[i]))
              << c.width << "x" << c.height << " x" << c.iterations << " threads " << threads
              << " source " << static_cast<int>(source) << " at " << i << ": " << fast[i] << " vs "
              << plain[i];
        }
      }
    }
  }
}

// A channel cut into pieces whose result bytes replace its bytes as the last sweep goes: a piece
// recomputing the rows above it (its halo) must still see their bytes, not the results another
// piece has written there. Run on one thread the pieces go in order, so without the copy of the
// halo rows' bytes a piece below would read results; the pictures end with a positive and with a
// negative shift, and both are checked against the plain propagation and the bytes of the run
// from separate bytes.
TEST(FastPropagation, ResultsThatReplaceTheBytesLeaveTheHalosTheirBytes) {
  const struct {
    int width, height, iterations;
  } cases[] = {{40, 70, 3}, {40, 70, 8}, {20, 100, 5}, {70, 33, 2}};
  std::mt19937 random(5);
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.width) * c.height);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(20 + random() % 230);
    const retinex::LookupTable table = retinex::LogLookupTable(*std::max_element(bytes.begin(), bytes.end()), 0);
    retinex::ChannelPlane plain(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) plain[i] = table[bytes[i]];
    retinex::CimageTestAccess::RetinexChannel(plain, c.width, c.height, c.iterations);
    std::vector<std::uint8_t> expectedBytes;
    FastFinalEstimates(bytes, c.width, c.height, c.iterations, 2, 2, PlaneSource::SeparateBytes,
                       &expectedBytes);
    for (int threads : {1, 2}) {
      std::vector<std::uint8_t> resultBytes;
      const std::vector<float> fast = FastFinalEstimates(bytes, c.width, c.height, c.iterations, 2,
                                                         threads, PlaneSource::BytesReplacedByResults,
                                                         &resultBytes);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_TRUE(Same(fast[i], plain[i])) << c.width << "x" << c.height << " x" << c.iterations
                                             << " threads " << threads << " at " << i;
      }
      EXPECT_EQ(resultBytes, expectedBytes) << c.width << "x" << c.height << " x" << c.iterations;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The back transform by thresholds.

int PlainByteOrFailure(float v) {
  try {
    return retinex::BackTransformByte(v, 0, 0, 0);
  } catch (const retinex::OverflowError&) {
    return -1;
  }
}

// The constants the program carries are what the bisection over the exponential finds today.
TEST(FastBackTransform, ConstantThresholdsAreTheSearchedOnes) {
  const retinex::fast::ByteThresholds searched = retinex::fast::SearchBackTransformThresholds();
  const auto& constant = retinex::fast::BackTransformThresholds();
  for (int b = 1; b < 256; ++b) ASSERT_TRUE(Same(constant.threshold[b], searched.threshold[b])) << b;
  EXPECT_TRUE(Same(constant.firstFailing, searched.firstFailing));
  EXPECT_TRUE(Same(constant.origin, searched.origin));
  EXPECT_TRUE(Same(constant.scale, searched.scale));
  EXPECT_EQ(constant.bytesBelow, searched.bytesBelow);
  for (int i = 0; i < retinex::fast::ByteThresholds::kBuckets; ++i) {
    ASSERT_TRUE(Same(constant.thresholdInBucket[i], searched.thresholdInBucket[i])) << i;
  }
}

TEST(FastBackTransform, ThresholdsAgreeWithTheExponential) {
  const auto& t = retinex::fast::BackTransformThresholds();
  EXPECT_NEAR(t.threshold[1], std::log(0.5) / 5.54, 1e-6);
  EXPECT_NEAR(t.firstFailing, std::log(32767.5) / 5.54, 1e-6);
  // Around every threshold, where a wrong threshold would show first.
  std::vector<float> values;
  for (int b = 1; b < 256; ++b) {
    float v = t.threshold[b];
    for (int i = 0; i < 300; ++i) v = std::nextafter(v, -kInf);
    for (int i = 0; i < 600; ++i, v = std::nextafter(v, kInf)) values.push_back(v);
  }
  float v = t.firstFailing;
  for (int i = 0; i < 300; ++i) v = std::nextafter(v, -kInf);
  for (int i = 0; i < 600; ++i, v = std::nextafter(v, kInf)) values.push_back(v);
  // Everywhere else, at random, and the special values.
  std::mt19937 random(14);
  std::uniform_real_distribution<float> range(-1.0f, 2.5f);
  for (int i = 0; i < 300'000; ++i) values.push_back(range(random));
  for (int i = 0; i < 100'000; ++i) values.push_back(InterestingFloat(random));
  for (float special : {0.0f, -0.0f, 1.0f, 0.5f, -0.2f, kInf, -kInf, kNaN, -kNaN, 1e-45f, -1e-45f,
                        std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()}) {
    values.push_back(special);
  }

  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float x = values[i];
    const int expected = PlainByteOrFailure(x);
    ASSERT_EQ(retinex::fast::ExactBackTransformByte(x), expected) << x;
    ASSERT_EQ(retinex::fast::BackTransformFails(x, t), expected < 0) << x;
    if (expected >= 0) {
      ASSERT_EQ(retinex::fast::TableByte(x, t), expected) << x;
      // The vector kernel, one value at a time among ordinary neighbours.
      const float row[5] = {0.5f, 0.25f, x, 1.0f, -0.3f};
      std::uint8_t out[5];
      ASSERT_EQ(retinex::fast::BytesOfEstimates(row, 5, out, t), 5u);
      ASSERT_EQ(out[2], expected) << x;
    }
  }
  // The vector kernel over long runs of the same values.
  std::vector<float> passing;
  for (float x : values)
    if (!retinex::fast::BackTransformFails(x, t)) passing.push_back(x);
  std::vector<std::uint8_t> expectedBytes(passing.size());
  for (std::size_t i = 0; i < passing.size(); ++i) expectedBytes[i] = static_cast<std::uint8_t>(PlainByteOrFailure(passing[i]));
  ForEachKernelTarget([&] {
    std::vector<std::uint8_t> out(passing.size());
    ASSERT_EQ(retinex::fast::BytesOfEstimates(passing.data(), passing.size(), out.data(), t), passing.size());
    ASSERT_EQ(out, expectedBytes);
  });
}

TEST(FastBackTransform, StopsAtTheFirstFailingValue) {
  const auto& t = retinex::fast::BackTransformThresholds();
  ForEachKernelTarget([&] {
    for (std::size_t failAt : {0u, 1u, 7u, 15u, 16u, 17u, 40u, 63u}) {
      std::vector<float> values(64, 0.5f);
      values[failAt] = (failAt % 2) ? kNaN : 2.0f;
      if (failAt + 5 < values.size()) values[failAt + 5] = kInf;
      std::vector<std::uint8_t> out(64, 9);
      EXPECT_EQ(retinex::fast::BytesOfEstimates(values.data(), values.size(), out.data(), t), failAt);
      for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(out[i], i < failAt ? 16 : 9) << failAt << " " << i;
    }
  });
}

// Planes with failing values, back-transformed and written as the fast engine does, with 1 to 3
// threads, against the plain back transform: same bytes written, same bytes left, same message.
TEST(FastBackTransform, FailureWritesExactlyWhatThePlainOneWrites) {
  struct Case {
    int width, height;
    std::vector<std::pair<int, std::size_t>> failures;  // channel, pixel index
  };
  const Case cases[] = {
      {3, 2, {{1, 4}}},
      {40, 30, {{2, 100}, {0, 101}}},       // red fails first, one pixel earlier
      {40, 30, {{0, 555}, {1, 555}}},       // same pixel: blue first
      {40, 30, {{2, 0}}},                   // the very first pixel's red
      {123, 457, {{1, 40000}, {2, 50000}, {0, 56210}}},  // several blocks apart
      {123, 457, {{0, 56210}}},             // the last pixel
  };
  std::mt19937 random(15);
  std::uniform_real_distribution<float> value(-0.3f, 1.0f);
  for (const Case& c : cases) {
    const std::size_t count = static_cast<std::size_t>(c.width) * c.height;
    const int stride = StrideOf(c.width);
    std::array<retinex::ChannelPlane, 3> planes;
    for (auto& plane : planes) {
      plane.resize(count);
      for (float& v : plane) v = value(random);
    }
    for (auto [channel, index] : c.failures) planes[channel][index] = (index % 2) ? kNaN : 2.5f;
    std::vector<std::uint8_t> input(static_cast<std::size_t>(stride) * c.height);
    for (auto& b : input) b = static_cast<std::uint8_t>(random());

    auto expected = input;
    std::string expectedMessage;
    try {
      retinex::BackTransform(planes, PixelBuffer{expected.data(), c.width, c.height, stride});
    } catch (const retinex::OverflowError& e) {
      expectedMessage = e.what();
    }
    ASSERT_FALSE(expectedMessage.empty());

    for (int threads : {1, 2, 3}) {
      std::array<std::vector<std::uint8_t>, 3> bytes;
      retinex::fast::ChannelBytes channels[3];
      for (int ch = 0; ch < 3; ++ch) {
        bytes[ch].assign(count, 0);
        channels[ch].bytes = bytes[ch].data();
        channels[ch].firstFailing = count;
      }
      tbb::task_arena(threads).execute([&] {
        for (int ch = 0; ch < 3; ++ch) {
          retinex::fast::EstimatesToBytes(planes[ch].data(), c.width, c.height, c.width,
                                          bytes[ch].data(), channels[ch]);
        }
      });
      auto actual = input;
      std::string message;
      try {
        retinex::fast::WriteBack(PixelBuffer{actual.data(), c.width, c.height, stride}, channels, threads);
      } catch (const retinex::OverflowError& e) {
        message = e.what();
      }
      EXPECT_EQ(message, expectedMessage) << threads << " threads";
      ASSERT_EQ(actual, expected) << c.width << "x" << c.height << ", " << threads << " threads";
    }
  }
}

}  // namespace
