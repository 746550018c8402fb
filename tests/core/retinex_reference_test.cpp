// The program's enhancement against the plain reference formulation, on random pictures.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/cimage_test_access.h"
#include "core/reference_enhancement.h"
#include "image/cimage.h"

namespace {

using retinex::Cimage;

// Values from −0.2 to 8 reach past 1, so the clamp of the ratio product is taken often; sizes
// include the smallest plane with a pass, odd and tall ones.
TEST(AgainstReference, PropagationOfRandomPlanes) {
  std::mt19937 random(2024);
  std::uniform_real_distribution<float> value(-0.2f, 8.0f);
  const std::pair<int, int> sizes[] = {{2, 2}, {3, 5}, {7, 4}, {16, 16}, {31, 9}, {9, 33}, {64, 40}};
  for (auto [w, h] : sizes) {
    for (int iterations : {1, 3}) {
      std::vector<float> plane(static_cast<std::size_t>(w) * h);
      for (float& v : plane) v = value(random);
      const std::vector<float> expected = reference::Propagate(plane, w, h, iterations);
      // RetinexChannel rewrites plane in place, which is why the reference result is taken first;
      // ASSERT_EQ demands bit-identical floats.
      retinex::CimageTestAccess::RetinexChannel(plane, w, h, iterations);
      ASSERT_EQ(plane, expected) << w << "x" << h << " at " << iterations << " iterations";
    }
  }
}

TEST(AgainstReference, WholeEnhancementOfRandomPictures) {
  std::mt19937 random(99);
  // Sizes with a side of 1 run no pass at all, which checks that path too.
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 7}, {6, 1}, {2, 3}, {5, 5}, {13, 8}, {40, 27}, {101, 64}};
  for (auto [w, h] : sizes) {
    Cimage image;
    ASSERT_TRUE(image.CreateNewImage(w, h));
    for (auto& byte : image.PixelBytes()) byte = static_cast<std::uint8_t>(random());
    // Keep every channel maximum at 2 or more.
    image.PixelBytes()[0] = image.PixelBytes()[1] = image.PixelBytes()[2] = 200;
    // The copy includes row padding, and the reference writes only pixel bytes through the same
    // stride, so the comparison also checks the padding is left alone.
    std::vector<std::uint8_t> expected(image.PixelBytes().begin(), image.PixelBytes().end());
    reference::Enhance(expected.data(), w, h, image.Stride(), 2);
    image.Frankle_Mccann_Retinex(2);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), image.PixelBytes().begin()))
        << w << "x" << h;
  }
}

}  // namespace
