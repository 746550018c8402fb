#pragma once
// The back transform without an exponential per pixel. The byte of a plane value v is
// exp(5.54 * v) rounded to an integer and clamped to 0..255, or a failure (NaN, or an exponential
// that does not fit a 16-bit integer). As v grows the byte never decreases, so the whole function
// is fixed by 255 thresholds, T[b] = the smallest float whose byte is at least b, and by the
// smallest float that fails. They are found by bisection over the floats with the exact per-pixel
// function (the same double-precision exp and checked conversion as the plain back transform), so
// the bytes are identical. The program carries the results as constants (the bit patterns below),
// and the bucket tables are built from them by the compiler, so no call ever pays for them; tests
// check the constants against a fresh bisection and against the exponential around every
// threshold and on random values.
//
// Per pixel, a value is placed in one of kBuckets equal buckets between the first and the last
// threshold by a monotone float computation. The buckets are narrower than the gap between any two
// neighbouring thresholds, so a bucket holds at most one threshold, and
//   byte(v) = bytesBelow[bucket] + (v >= thresholdInBucket[bucket]),
// where bytesBelow counts the thresholds in earlier buckets (the byte of the bucket's smallest
// values) and thresholdInBucket is the threshold the bucket holds, or +infinity.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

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

// The thresholds and the failing bound found by bisection with ExactBackTransformByte, with their
// bucket tables (BucketTables below). Takes about a third of a millisecond; the tests compare it
// with the constants.
ByteThresholds SearchBackTransformThresholds();

// The bucket computation, shared by the table construction and the scalar path; the vector kernel
// performs the same float operations in the same order.
constexpr std::int32_t BucketOf(float v, const ByteThresholds& t) {
  float f = (v - t.origin) * t.scale;
  if (!(f > 0.0f)) f = 0.0f;  // also -infinity
  if (f > static_cast<float>(ByteThresholds::kBuckets - 1)) f = ByteThresholds::kBuckets - 1;
  return static_cast<std::int32_t>(f);
}

// Fills in the buckets of a ByteThresholds whose thresholds and failing bound are set. Each bucket
// must hold at most one threshold (the buckets are narrower than the closest two thresholds); a
// second one is refused with std::logic_error, which the compiler turns into an error when the
// tables are built at compile time.
constexpr void BucketTables(ByteThresholds& t) {
  constexpr int kLast = ByteThresholds::kBuckets - 1;
  t.origin = t.threshold[1];
  t.scale = static_cast<float>(kLast / (static_cast<double>(t.threshold[255]) - t.origin));
  t.thresholdInBucket.fill(std::numeric_limits<float>::infinity());
  std::array<int, ByteThresholds::kBuckets> count{};
  for (int b = 1; b < 256; ++b) {
    const std::int32_t bucket = BucketOf(t.threshold[b], t);
    if (++count[bucket] > 1) {
      throw std::logic_error("back transform thresholds: two thresholds share a bucket");
    }
    t.thresholdInBucket[bucket] = t.threshold[b];
  }
  std::int32_t below = 0;
  for (int bucket = 0; bucket <= kLast; ++bucket) {
    t.bytesBelow[bucket] = below;
    below += count[bucket];
  }
}

// The bit patterns of T[0..255] (T[0] unused) and of the smallest failing float, as
// SearchBackTransformThresholds finds them.
inline constexpr std::array<std::uint32_t, 256> kThresholdBits = {
    0x00000000u, 0xbe001e9fu, 0x3d95e3efu, 0x3e295d6du, 0x3e678ec1u, 0x3e8b0147u,
    0x3e9d8cfdu, 0x3eacfd5bu, 0x3eba3702u, 0x3ec5c845u, 0x3ed00fc7u, 0x3ed94facu,
    0x3ee1b7feu, 0x3ee96cbcu, 0x3ef08993u, 0x3ef7243cu, 0x3efd4e1au, 0x3f018aa4u,
    0x3f0442b4u, 0x3f06d412u, 0x3f0942d3u, 0x3f0b926eu, 0x3f0dc5dau, 0x3f0fdfa7u,
    0x3f11e210u, 0x3f13cf09u, 0x3f15a848u, 0x3f176f53u, 0x3f192582u, 0x3f1acc09u,
    0x3f1c63ffu, 0x3f1dee5au, 0x3f1f6bfcu, 0x3f20ddb1u, 0x3f224431u, 0x3f23a025u,
    0x3f24f228u, 0x3f263ac7u, 0x3f277a84u, 0x3f28b1d7u, 0x3f29e12eu, 0x3f2b08efu,
    0x3f2c297au, 0x3f2d4325u, 0x3f2e5644u, 0x3f2f6322u, 0x3f306a06u, 0x3f316b33u,
    0x3f3266e7u, 0x3f335d5cu, 0x3f344ecau, 0x3f353b64u, 0x3f362359u, 0x3f3706d9u,
    0x3f37e60eu, 0x3f38c121u, 0x3f399838u, 0x3f3a6b77u, 0x3f3b3b02u, 0x3f3c06f9u,
    0x3f3ccf7bu, 0x3f3d94a5u, 0x3f3e5693u, 0x3f3f1561u, 0x3f3fd128u, 0x3f4089ffu,
    0x3f413fffu, 0x3f41f33cu, 0x3f42a3ccu, 0x3f4351c4u, 0x3f43fd37u, 0x3f44a636u,
    0x3f454cd4u, 0x3f45f121u, 0x3f46932fu, 0x3f47330bu, 0x3f47d0c6u, 0x3f486c6eu,
    0x3f490610u, 0x3f499dbau, 0x3f4a3378u, 0x3f4ac758u, 0x3f4b5963u, 0x3f4be9a7u,
    0x3f4c782eu, 0x3f4d0503u, 0x3f4d902fu, 0x3f4e19bdu, 0x3f4ea1b7u, 0x3f4f2824u,
    0x3f4fad0fu, 0x3f503080u, 0x3f50b280u, 0x3f513315u, 0x3f51b249u, 0x3f523022u,
    0x3f52aca8u, 0x3f5327e2u, 0x3f53a1d6u, 0x3f541a8cu, 0x3f54920au, 0x3f550856u,
    0x3f557d76u, 0x3f55f171u, 0x3f56644bu, 0x3f56d60au, 0x3f5746b4u, 0x3f57b64eu,
    0x3f5824dcu, 0x3f589265u, 0x3f58feedu, 0x3f596a78u, 0x3f59d50au, 0x3f5a3eaau,
    0x3f5aa75au, 0x3f5b0f1fu, 0x3f5b75fdu, 0x3f5bdbf7u, 0x3f5c4113u, 0x3f5ca553u,
    0x3f5d08bcu, 0x3f5d6b51u, 0x3f5dcd15u, 0x3f5e2e0cu, 0x3f5e8e39u, 0x3f5eed9fu,
    0x3f5f4c43u, 0x3f5faa25u, 0x3f60074bu, 0x3f6063b6u, 0x3f60bf6au, 0x3f611a6au,
    0x3f6174b7u, 0x3f61ce56u, 0x3f622747u, 0x3f627f8fu, 0x3f62d730u, 0x3f632e2bu,
    0x3f638485u, 0x3f63da3du, 0x3f642f58u, 0x3f6483d8u, 0x3f64d7beu, 0x3f652b0cu,
    0x3f657dc6u, 0x3f65cfecu, 0x3f662182u, 0x3f667288u, 0x3f66c302u, 0x3f6712f0u,
    0x3f676254u, 0x3f67b132u, 0x3f67ff89u, 0x3f684d5du, 0x3f689aaeu, 0x3f68e77fu,
    0x3f6933d1u, 0x3f697fa6u, 0x3f69caffu, 0x3f6a15deu, 0x3f6a6044u, 0x3f6aaa34u,
    0x3f6af3aeu, 0x3f6b3cb3u, 0x3f6b8547u, 0x3f6bcd68u, 0x3f6c151au, 0x3f6c5c5eu,
    0x3f6ca334u, 0x3f6ce99eu, 0x3f6d2f9du, 0x3f6d7533u, 0x3f6dba61u, 0x3f6dff28u,
    0x3f6e4389u, 0x3f6e8786u, 0x3f6ecb1fu, 0x3f6f0e55u, 0x3f6f512bu, 0x3f6f93a0u,
    0x3f6fd5b7u, 0x3f70176fu, 0x3f7058cau, 0x3f7099cau, 0x3f70da6eu, 0x3f711ab9u,
    0x3f715aabu, 0x3f719a44u, 0x3f71d987u, 0x3f721873u, 0x3f72570bu, 0x3f72954du,
    0x3f72d33du, 0x3f7310dau, 0x3f734e25u, 0x3f738b1fu, 0x3f73c7c9u, 0x3f740424u,
    0x3f744031u, 0x3f747bf0u, 0x3f74b762u, 0x3f74f288u, 0x3f752d62u, 0x3f7567f2u,
    0x3f75a238u, 0x3f75dc35u, 0x3f7615eau, 0x3f764f57u, 0x3f76887du, 0x3f76c15cu,
    0x3f76f9f6u, 0x3f77324bu, 0x3f776a5cu, 0x3f77a228u, 0x3f77d9b2u, 0x3f7810f9u,
    0x3f7847ffu, 0x3f787ec3u, 0x3f78b547u, 0x3f78eb8bu, 0x3f79218fu, 0x3f795754u,
    0x3f798cdbu, 0x3f79c225u, 0x3f79f731u, 0x3f7a2c00u, 0x3f7a6094u, 0x3f7a94ecu,
    0x3f7ac909u, 0x3f7afcebu, 0x3f7b3093u, 0x3f7b6402u, 0x3f7b9738u, 0x3f7bca36u,
    0x3f7bfcfbu, 0x3f7c2f89u, 0x3f7c61e0u, 0x3f7c9400u, 0x3f7cc5eau, 0x3f7cf79eu,
    0x3f7d291du, 0x3f7d5a67u, 0x3f7d8b7du, 0x3f7dbc5fu, 0x3f7ded0eu, 0x3f7e1d89u,
    0x3f7e4dd2u, 0x3f7e7de8u, 0x3f7eadcdu, 0x3f7edd80u, 0x3f7f0d02u, 0x3f7f3c54u,
    0x3f7f6b75u, 0x3f7f9a67u, 0x3f7fc928u, 0x3f7ff7bbu,
};
inline constexpr std::uint32_t kFirstFailingBits = 0x3ff03955u;

constexpr ByteThresholds ConstantBackTransformThresholds() {
  ByteThresholds t;
  for (int b = 1; b < 256; ++b) t.threshold[b] = std::bit_cast<float>(kThresholdBits[b]);
  t.firstFailing = std::bit_cast<float>(kFirstFailingBits);
  BucketTables(t);
  return t;
}

inline constexpr ByteThresholds kBackTransformThresholds = ConstantBackTransformThresholds();

// The tables every back transform uses: constants, ready before the program starts.
constexpr const ByteThresholds& BackTransformThresholds() { return kBackTransformThresholds; }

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
