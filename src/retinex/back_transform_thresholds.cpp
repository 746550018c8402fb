#include "retinex/back_transform_thresholds.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/checked_narrowing.h"
#include "retinex/enhancement_steps.h"

namespace retinex::fast {
namespace {

// Floats (NaN aside) in increasing order map to increasing unsigned keys, -0 just below +0.
std::uint32_t OrderedKey(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

float FromOrderedKey(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key);
}

// Failure ranks above every byte.
int Rank(float v) {
  const int byte = ExactBackTransformByte(v);
  return byte < 0 ? 256 : byte;
}

// The smallest float (from -infinity up) whose rank is at least `rank`.
float SmallestWithRankAtLeast(int rank) {
  std::uint32_t low = OrderedKey(-std::numeric_limits<float>::infinity());
  std::uint32_t high = OrderedKey(std::numeric_limits<float>::infinity());  // rank 256
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    if (Rank(FromOrderedKey(middle)) >= rank) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return FromOrderedKey(low);
}

}  // namespace

int ExactBackTransformByte(float v) {
  const double e = std::exp(kBackTransformScale * static_cast<double>(v));
  const double n = RoundHalfEven(e);
  if (!(n >= -32768.0 && n <= 32767.0)) return -1;
  return n > 255.0 ? 255 : (n < 0.0 ? 0 : static_cast<int>(n));
}

ByteThresholds SearchBackTransformThresholds() {
  ByteThresholds t;
  for (int b = 1; b < 256; ++b) t.threshold[b] = SmallestWithRankAtLeast(b);
  t.firstFailing = SmallestWithRankAtLeast(256);
  BucketTables(t);
  return t;
}

}  // namespace retinex::fast
