// The working memory of one enhancement call, measured by counting every operator new: the fast
// engine stays within 16 bytes per pixel beyond the picture's own buffer (the plain one holds 20).
#include <gtest/gtest.h>

#include <random>

#include "image/cimage.h"
#include "retinex/fast_enhancement.h"
#include "support/counting_new.h"

namespace {

using retinex::RetinexEngine;

double WorkingBytesPerPixel(int width, int height, RetinexEngine engine) {
  retinex::Cimage image;
  EXPECT_TRUE(image.CreateNewImage(width, height));
  std::mt19937 random(3);
  for (auto& b : image.PixelBytes()) b = static_cast<std::uint8_t>(40 + random() % 200);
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

}  // namespace
