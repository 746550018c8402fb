#pragma once
// Plane rows made from a channel's bytes: each byte's lookup table value, widened to double or
// as it is.
//
// The channels propagated without a plane array make their plane rows again in every sweep, so
// this runs once per pixel and sweep. On processors with AVX-512's byte permutes (VBMI) 64 bytes
// are looked up at once: the table is kept as four planes of 256 bytes (byte j of every entry),
// each looked up with two 128-byte permutes, and the four results are interleaved back into
// floats (the last few bytes of a row with masked loads and stores). Elsewhere one byte at a time.
// Both give the table's values bit for bit.
#include <array>
#include <cstddef>
#include <cstdint>

#include "retinex/enhancement_steps.h"

namespace retinex::fast {

class PlaneRowLookup {
 public:
  explicit PlaneRowLookup(const LookupTable& table);

  // to[i] = table[bytes[i]], widened to double, for i < count.
  void Widen(double* to, const std::uint8_t* bytes, std::size_t count) const;

  // The same for one channel of 3-byte pixels: to[i] = table[bytes[3 * i]], one at a time.
  void WidenPixels(double* to, const std::uint8_t* bytes, std::size_t count) const;

  // The same without widening: to[i] = table[bytes[i]], and for one channel of 3-byte pixels.
  void LookUp(float* to, const std::uint8_t* bytes, std::size_t count) const;
  void LookUpPixels(float* to, const std::uint8_t* bytes, std::size_t count) const;

  // Whether Widen and LookUp use the byte permutes here (for tests; it follows ChosenVectorTarget).
  static bool UsesBytePermutes();

 private:
  std::array<double, 256> wide_{};
  LookupTable table_{};
  alignas(64) std::array<std::uint8_t, 4 * 256> planes_{};  // byte j of entry i at 256 * j + i
};

}  // namespace retinex::fast
