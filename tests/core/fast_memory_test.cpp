// The working memory of one enhancement call, measured by counting every operator new: the fast
// engine stays within 16 bytes per pixel beyond the picture's own buffer (the plain one holds 20).
// Blocks the engine keeps for later calls are released before each measurement, so each call is
// measured as the first of a process.
#include <gtest/gtest.h>

#include <random>

#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "retinex/fast_enhancement.h"
#include "retinex/prepare_engine.h"
#include "retinex/working_memory_limit.h"
#include "support/counting_new.h"

namespace {

using retinex::RetinexEngine;

double WorkingBytesPerPixel(int width, int height, RetinexEngine engine) {
  retinex::Cimage image;
  EXPECT_TRUE(image.CreateNewImage(width, height));
  std::mt19937 random(3);
  for (auto& b : image.PixelBytes()) b = static_cast<std::uint8_t>(40 + random() % 200);
  retinex::ReleaseCachedWorkingMemory();
  const counting_new::WorkingMemoryProbe probe;
  image.Frankle_Mccann_Retinex(8, engine);
  return static_cast<double>(probe.PeakBytes()) / (static_cast<double>(width) * height);
}

TEST(WorkingMemory, FastEngineHoldsAtMostSixteenBytesPerPixel) {
  for (auto [w, h] : {std::pair{597, 388}, std::pair{1001, 700}, std::pair{2000, 1500}}) {
    const double fast = WorkingBytesPerPixel(w, h, RetinexEngine::Fast);
    EXPECT_LE(fast, 16.0) << w << "x" << h;
    EXPECT_GE(fast, 11.0) << w << "x" << h << ": the counting missed the working arrays";
    RecordProperty(std::to_string(w) + "x" + std::to_string(h) + "_fast_bytes_per_pixel",
                   std::to_string(fast));
  }
}

// The measurement itself: the plain engine's three planes and two working arrays.
TEST(WorkingMemory, PlainEngineHoldsTwentyBytesPerPixel) {
  const double plain = WorkingBytesPerPixel(400, 300, RetinexEngine::Plain);
  EXPECT_NEAR(plain, 20.0, 0.5);
}

// A call cancelled in the middle has taken its working arrays and holds none of them afterwards:
// the budget counts nothing in use, and once the block kept for later calls is released, every
// byte is back.
TEST(WorkingMemory, CancelledCallReleasesItsWorkingMemory) {
  for (const auto engine : {RetinexEngine::Plain, RetinexEngine::Fast}) {
    retinex::Cimage image;
    ASSERT_TRUE(image.CreateNewImage(640, 480));
    std::mt19937 random(5);
    for (auto& b : image.PixelBytes()) b = static_cast<std::uint8_t>(40 + random() % 200);
    image.Frankle_Mccann_Retinex(1, engine);  // one-time allocations of the runtime, before counting
    retinex::ReleaseCachedWorkingMemory();

    retinex::CancellationToken token;
    retinex::EnhancementObserver observer;
    observer.cancel = &token;
    std::int64_t heldInTheMiddle = 0;
    std::int64_t heldBefore = 0;
    observer.progress = [&](std::int64_t done, std::int64_t total) {
      if (2 * done >= total && !token.IsCancelled()) {
        heldInTheMiddle = counting_new::heldBytes.load() - heldBefore;
        token.Cancel();
      }
    };
    heldBefore = counting_new::heldBytes.load();  // the observer's own storage is held by now
    EXPECT_THROW(image.Frankle_Mccann_Retinex(8, engine, observer), retinex::CancelledError);
    const double pixels = 640.0 * 480.0;
    EXPECT_GE(static_cast<double>(heldInTheMiddle) / pixels, 8.0)
        << "the working arrays were not held when the call was cancelled";
    EXPECT_EQ(retinex::WorkingMemoryInUse(), 0u);
    retinex::ReleaseCachedWorkingMemory();
    EXPECT_EQ(counting_new::heldBytes.load(), heldBefore) << "bytes kept after the cancellation";
  }
}

// A block readied for a picture's size before the picture is there is the one its enhancement
// takes: no new memory is asked for during the call, and afterwards that single block is kept
// again (a second one would have been kept beside it). Sizes the engine refuses, and blocks too
// large to keep, are not readied at all.
TEST(WorkingMemory, ReadiedBlockIsTheOneTheEnhancementTakes) {
  for (const int iterations : {1, 8, 40}) {
    SCOPED_TRACE(iterations);
    retinex::Cimage image;
    ASSERT_TRUE(image.CreateNewImage(800, 600));
    std::mt19937 random(7);
    for (auto& b : image.PixelBytes()) b = static_cast<std::uint8_t>(40 + random() % 200);
    retinex::ReleaseCachedWorkingMemory();
    retinex::PrepareWorkingMemory(800, 600, iterations);
    const std::size_t readied = retinex::CachedWorkingMemory();
    EXPECT_GE(readied, std::size_t{800 * 600 * 11}) << "no block was readied";

    const counting_new::WorkingMemoryProbe probe;
    image.Frankle_Mccann_Retinex(iterations, RetinexEngine::Fast);
    EXPECT_LT(probe.PeakBytes(), 800 * 600) << "the enhancement asked for new working memory";
    EXPECT_EQ(retinex::CachedWorkingMemory(), readied);
  }
  retinex::ReleaseCachedWorkingMemory();
  retinex::PrepareWorkingMemory(70000, 70000, 8);  // a starting shift the engine refuses
  retinex::PrepareWorkingMemory(0, 600, 8);        // nothing to enhance
  retinex::PrepareWorkingMemory(30000, 30000, 8);  // far beyond what may be kept
  EXPECT_EQ(retinex::CachedWorkingMemory(), 0u);
}

// The engine's warm-up is worth it for pictures whose working memory fits the block it keeps (the
// sample, a megapixel), not for a photograph of 12 megapixels or more; sizes the engine refuses
// keep the old answer (prepare), which costs nothing they could save.
TEST(WorkingMemory, WarmUpPaysOnlyForPicturesThatFitItsBlock) {
  EXPECT_TRUE(retinex::EngineWarmUpPays(597, 388, 8));
  EXPECT_TRUE(retinex::EngineWarmUpPays(1000, 1000, 8));
  EXPECT_FALSE(retinex::EngineWarmUpPays(4000, 3000, 8));
  EXPECT_FALSE(retinex::EngineWarmUpPays(2000, 1500, 1));
  EXPECT_TRUE(retinex::EngineWarmUpPays(0, 600, 8));
  EXPECT_TRUE(retinex::EngineWarmUpPays(70000, 70000, 8));
}

}  // namespace
