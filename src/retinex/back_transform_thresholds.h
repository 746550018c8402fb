#pragma once
// The back transform without an exponential per pixel. The byte of a plane value v is
// exp(5.54 * v) rounded to an integer and clamped to 0..255, or a failure (NaN, or an exponential
// that does not fit a 16-bit integer). As v grows the byte never decreases, so the whole function
// is fixed by 255 thresholds, T[b] = the smallest float whose byte is at least b, and by the
// smallest float that fails. They are found by bisection over the floats with the exact per-pixel
// function (the same double-precision exp and checked conversion as the plain back transform), so
// the bytes are identical; a test checks the thresholds against that function around every one of
// them and on random values.
//
// Per pixel, a value is placed in one of kBuckets equal buckets between the first and the last
// threshold by a monotone float computation. The buckets are narrower than the gap between any two
// neighbouring thresholds, so a bucket holds at most one threshold, and
//   byte(v) = bytesBelow[bucket] + (v >= thresholdInBucket[bucket]),
// where bytesBelow counts the thresholds in earlier buckets (the byte of the bucket's smallest
// values) and thresholdInBucket is the threshold the bucket holds, or +infinity.
#include <array>
#include <cstddef>
#include <cstdint>

namespace retinex::fast {

// The exact byte of a plane value, or -1 where the plain back transform raises OverflowError.
int ExactBackTransformByte(float v);

struct ByteThresholds {
  static constexpr int kBuckets = 2048;

  // T[b] for b = 1..255 (index 0 unused), and the smallest float that fails.
  std::array<float, 256> threshold{};
  float firstFailing = 0.0f;

  // The bucket of v is trunc(clamp((v - origin) * scale, 0, kBuckets - 1)).
  float origin = 0.0f;
  float scale = 0.0f;
  std::array<float, kBuckets> thresholdInBucket{};
  std::array<std::int32_t, kBuckets> bytesBelow{};
};

// Built once, on first use, from ExactBackTransformByte. Thread-safe.
const ByteThresholds& BackTransformThresholds();

// The bucket computation, shared by the table construction and the scalar path; the vector kernel
// performs the same float operations in the same order.
inline std::int32_t BucketOf(float v, const ByteThresholds& t) {
  float f = (v - t.origin) * t.scale;
  if (!(f > 0.0f)) f = 0.0f;  // also -infinity
  if (f > static_cast<float>(ByteThresholds::kBuckets - 1)) f = ByteThresholds::kBuckets - 1;
  return static_cast<std::int32_t>(f);
}

// The byte of v through the tables, for a v that does not fail (not NaN, below firstFailing).
inline std::uint8_t TableByte(float v, const ByteThresholds& t) {
  const std::int32_t bucket = BucketOf(v, t);
  return static_cast<std::uint8_t>(t.bytesBelow[bucket] + (v >= t.thresholdInBucket[bucket] ? 1 : 0));
}

inline bool BackTransformFails(float v, const ByteThresholds& t) { return !(v < t.firstFailing); }

// The outcome of one channel's back transform.
struct ChannelBytes {
  std::uint8_t* bytes = nullptr;  // width * height, row-major
  std::size_t firstFailing = 0;   // pixel index of the first value that fails, or width * height
  float failingValue = 0.0f;      // that value, for the message
};

}  // namespace retinex::fast
