#pragma once
// The fused update of the fast propagation: one comparison and the average that follows it, for one
// pixel, in the arithmetic the vector kernels use. It gives exactly the values of the plain pass,
//
//   NP[q] = float(reset((double(OP[p]) + double(R[q])) - double(R[p])))
//   OP[q] = float((double(NP[q]) + double(OP[q])) * 0.5)
//
// A pixel without a partner keeps its value: (OP + OP) * 0.5 is OP again, so the plain average
// leaves it alone and the fast passes simply copy it.
//
// Why the average may be taken in single precision. Let a = NP[q] and b = OP[q], both floats, and
// s = a + b exactly. The plain pass computes float(fl53(s) * 0.5); the fast one float(float(s) * 0.5f)
// (fl53 is rounding to double, float() rounding to single, both to nearest, ties to even).
//  * Every float, subnormals included, is an integer multiple of 2^-149, and so is s.
//  * |s| < 2^-125: s = k * 2^-149 with |k| < 2^24 is itself a float, so float(s) = s, and double holds
//    s and s/2 exactly. Both sides are the single rounding of s/2 to a float (a subnormal result is
//    rounded once, the same way on both sides).
//  * |s| >= 2^-125 and float(s) finite: rounding is monotone and 2^-125 is a float, so
//    |float(s)| >= 2^-125 and halving it is exact (the half is at least 2^-126, a normal float).
//    On the double side fl53(s) * 0.5 is exact, and float(fl53(s) * 0.5) = float(fl53(s)) / 2, since
//    rounding to a float commutes with halving while the half stays normal. Finally
//    float(fl53(s)) = float(s): rounding the exact sum of two 24-bit numbers first to 53 bits and
//    then to 24 gives the same as rounding once, because 53 >= 2 * 24 + 2 (double rounding is
//    innocuous for the sum; double's wider exponent range adds no underflow or overflow here).
//  * |s| beyond the single range (|a| or |b| near 2^128) is the one case where the two differ:
//    float(s) is infinite while the plain half is finite. It cannot occur in the enhancement: the
//    plane holds lookup table entries, all in [0, 8], so every estimate starts at 1, never exceeds 1,
//    and falls by at most 4 per pass (t >= OP[p] - 8, and the average halves the drop); after any
//    number of passes a call can make (2 * Iteration * 15 < 2^37) every value stays far inside
//    (-2^126, 1].
//  * Infinities (which the enhancement never produces) give the same on both sides; NaN gives NaN.
// The comparison itself stays in double precision: single precision there changes results.
//
// Carrying the estimates doubled. The fast passes keep E = 2 * OP in every array instead of OP.
// Doubling and halving a float are exact here (the estimates stay within (-2^38, 1]), so E holds
// the same information, and one pass then needs one operation fewer:
//  * The comparison: double(E[p]) * 0.5 is exactly OP[p] in double, so fma(E[p], 0.5, R[q]) rounds
//    OP[p] + R[q] once to double, as the plain sum does; t is the same, and so is NP = float(t).
//  * The average: E[q] * 0.5f is exactly OP[q], so x = fma(E[q], 0.5f, NP) = float(s) with
//    s = NP + OP[q], and the new doubled estimate is 2 * float(x * 0.5f). That is x itself whenever
//    halving x is exact, which it is unless x is an odd multiple of 2^-149 (the last bit of a
//    subnormal). Without an FMA the product, being exact, is simply added: the same single rounding.
// So the fast form E' = x is exact for a pass whose sums s are all multiples of 2^-148, and the
// exact form E' = (x * 0.5f) * 2.0f is exact always. When is the fast form safe? Call a value's
// grid the largest 2^-g it is a multiple of. The plane values are lookup table entries, multiples
// of 2^-26 (0, or at least ln 2 / ln 255 > 2^-3, at most 8). If every estimate at the start of a
// run of n passes is a multiple of 2^-G with G >= 26, each pass keeps t on that grid (rounding
// to double or single only moves a value to a coarser grid, or leaves it alone), and its average
// at most halves the grid: after j passes every value is a multiple of 2^-(G + j). The sums of
// pass j are on grid 2^-(G + j - 1), so the fast form is exact for the n passes when G + n <= 149.
//  * A channel starts from estimates of 1 (G = 26): its first 123 passes are safe.
//  * Later, every estimate that is 0 or at least 2^-(126 - n) in magnitude is a multiple of
//    2^-(149 - n) (a float's last bit is 2^-23 of its leading one): measured on the estimates
//    at the start of a run of n passes, that makes the run safe. In E terms: |E| >= 2^-(125 - n).
// Values that small arise only where estimates are halved again and again (a dark dot in a bright
// field), so nearly every run is fast; the others use the exact form.
//
// The kernels rely on IEEE arithmetic in round-to-nearest without flush-to-zero, the state every
// thread of this program runs in, and the sources are built without floating-point contraction.
#include <cstdint>

namespace retinex::fast {

// The most passes from estimates of 1 for which the fast halving is always exact (see above).
inline constexpr std::int64_t kPassesWithFastHalving = 123;

// The doubled estimate below which a run of `passes` passes must use the exact halving: 2^-(125 - n)
// (see above). Returned as the bits of a positive float, which order as the magnitudes do.
inline std::uint32_t SmallestDoubledEstimateBitsForFastHalving(std::int64_t passes) {
  const std::int64_t exponent = 125 - passes;  // 2^-exponent, a normal float for these counts
  if (exponent > 126) return 0x00800000u;    // never reached: a run has at least 2 passes
  if (exponent < -127) return 0x7F800000u;   // so many passes that no estimate qualifies
  return static_cast<std::uint32_t>(127 - exponent) << 23;
}

// The value 2 * OP[q] takes after one pass, given its partner's doubled estimate, the two plane
// values (widened to double, which is exact) and its own doubled estimate: the plain pass on OP.
// `exactHalving` chooses the form that is exact for every input; the other is exact on the grid
// condition above.
inline float UpdatedDoubledEstimate(float partnerDoubled, double planeValue,
                                    double partnerPlaneValue, float doubled, bool exactHalving) {
  double t = (static_cast<double>(partnerDoubled) * 0.5 + planeValue) - partnerPlaneValue;
  if (t > 1.0) t = 1.0;  // reset; NaN fails the test and passes unchanged
  const float x = static_cast<float>(t) + doubled * 0.5f;
  return exactHalving ? (x * 0.5f) * 2.0f : x;
}

}  // namespace retinex::fast
