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

ByteThresholds Build() {
  ByteThresholds t;
  for (int b = 1; b < 256; ++b) t.threshold[b] = SmallestWithRankAtLeast(b);
  t.firstFailing = SmallestWithRankAtLeast(256);

  constexpr int kLast = ByteThresholds::kBuckets - 1;
  t.origin = t.threshold[1];
  t.scale = static_cast<float>(kLast / (static_cast<double>(t.threshold[255]) - t.origin));
  t.thresholdInBucket.fill(std::numeric_limits<float>::infinity());
  std::array<int, ByteThresholds::kBuckets> count{};
  for (int b = 1; b < 256; ++b) {
    const std::int32_t bucket = BucketOf(t.threshold[b], t);
    if (++count[bucket] > 1) {
      // Cannot happen with buckets narrower than the closest thresholds; refuse rather than guess.
      throw std::logic_error("back transform thresholds: two thresholds share a bucket");
    }
    t.thresholdInBucket[bucket] = t.threshold[b];
  }
  std::int32_t below = 0;
  for (int bucket = 0; bucket <= kLast; ++bucket) {
    t.bytesBelow[bucket] = below;
    below += count[bucket];
  }
  return t;
}

}  // namespace

int ExactBackTransformByte(float v) {
  const double e = std::exp(kBackTransformScale * static_cast<double>(v));
  const double n = RoundHalfEven(e);
  if (!(n >= -32768.0 && n <= 32767.0)) return -1;
  return n > 255.0 ? 255 : (n < 0.0 ? 0 : static_cast<int>(n));
}

const ByteThresholds& BackTransformThresholds() {
  static const ByteThresholds thresholds = Build();
  return thresholds;
}

}  // namespace retinex::fast
