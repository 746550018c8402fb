#pragma once
// A plain, obviously correct formulation of the whole enhancement, written independently of the
// program's code: every faster version must give exactly its bytes.
#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {

// One channel: multi-scale ratio-product-reset-average, vertical pass before horizontal.
inline std::vector<float> Propagate(const std::vector<float>& r, int width, int height, int iterations) {
  int smaller = width < height ? width : height;
  int shift = 0;
  if (smaller >= 2) {
    shift = 1;
    while (shift * 4 <= smaller) shift *= 2;  // largest power of two not above smaller / 2
  }
  std::vector<float> op(r.size(), 1.0f);
  auto pass = [&](int dx, int dy) {
    std::vector<float> np = op;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int px = x - dx, py = y - dy;
        if (px < 0 || px >= width || py < 0 || py >= height) continue;
        const double ratioProduct = (double{op[py * width + px]} + double{r[y * width + x]}) -
                                    double{r[py * width + px]};
        np[y * width + x] = static_cast<float>(ratioProduct > 1.0 ? 1.0 : ratioProduct);
      }
    }
    for (std::size_t i = 0; i < op.size(); ++i) {
      op[i] = static_cast<float>((double{np[i]} + double{op[i]}) * 0.5);
    }
  };
  for (; shift != 0; shift = -(shift / 2)) {
    for (int i = 0; i < iterations; ++i) {
      pass(0, shift);
      pass(shift, 0);
    }
  }
  return op;
}

// The whole enhancement of a 24-bit buffer (blue, green, red; rows top-down), for pictures whose
// channel maxima are all 0 or at least 2.
inline void Enhance(std::uint8_t* bytes, int width, int height, int stride, int iterations) {
  for (int c = 0; c < 3; ++c) {
    int maximum = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) maximum = std::max<int>(maximum, bytes[y * stride + 3 * x + c]);
    std::vector<float> plane(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        plane[y * width + x] = static_cast<float>(std::log(double(bytes[y * stride + 3 * x + c]) + 1.0) /
                                                  std::log(double(maximum)));
    plane = Propagate(plane, width, height, iterations);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double e = std::nearbyint(std::exp(5.54 * double(plane[y * width + x])));
        bytes[y * stride + 3 * x + c] = static_cast<std::uint8_t>(e > 255 ? 255 : (e < 0 ? 0 : e));
      }
  }
}

}  // namespace reference
