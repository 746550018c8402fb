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
// The comparison from differences. Within one scale every pass compares a pixel with the same
// partner, so D[q] = R[q] - R[p] can be formed once per row and sweep and shared by all its passes:
// t = fma(E[p], 0.5, D[q]) rounds OP[p] + R[q] - R[p] once, where the plain pass rounds twice, first
// the sum and then the difference. (D itself is exact in double: two table entries on the 2^-26
// grid, at most 8 in magnitude.) The two agree whenever both plain roundings are exact: when OP[p]
// is a multiple of 2^-g (g >= 26, so R[q] and R[p] are too) and both |OP[p] + R[q]| and
// |OP[p] + R[q] - R[p]| stay below 2^(53 - g). Otherwise they can differ, rarely: a sum a hair off
// a tie of single precision, from an estimate whose last bits lie far below the table's grid.
// A sweep of n passes may use the difference form when the estimates it starts from guarantee this
// for all n passes:
//  * grid: if every nonzero |E| is at least 2^e, every estimate OP = E / 2 is a multiple of
//    2^(e - 24) (a float's last bit is 2^-23 of its leading one), and of 2^-26 (the table's grid)
//    at the coarsest: a multiple of 2^-G with G = max(26, 24 - e). Each pass at most halves the
//    grid (see above), so pass j (from 1) reads multiples of 2^-(G + j - 1).
//  * size: a pass moves no estimate by more than the table's span S = max R - min R (t lies within
//    S of OP[p], the reset only brings it nearer to 1, and the average lies between its two
//    inputs), so pass j reads estimates of magnitude at most M + (j - 1) S, M the largest |OP| at
//    the start, and its sums and differences stay below M + n S + A, A the largest |R|.
// So the sweep is safe when G + n - 1 <= 52 and 2 (M + n S + A) <= 2^(53 - (G + n - 1)) (the
// factor 2 covers the averages' roundings). Photographs keep their estimates well away from 0,
// and nearly every sweep of 8 pairs qualifies; a sweep that does not uses the plain comparison.
//
// Single precision where D is a float. Under that condition t is exact in double, so NP = float(t)
// is the single rounding of OP[p] + D. When D is itself a float, a single-precision fma gives that
// rounding directly: NP = fma(E[p], 0.5f, D), then the reset (rounding is monotone and 1 is a
// float, so resetting before or after it is the same), then the average as above, all in single
// precision and without a conversion. D is carried as two floats, D = high + low (high rounded,
// low the exact rounding error, 0 when D is a float); a difference of two table entries is a
// float unless the two lie in different binades and far apart (dark pixels beside bright ones),
// so in a photograph nearly every vector of pixels takes the single-precision form, and the others
// restore D = high + low in double.
//
// The kernels rely on IEEE arithmetic in round-to-nearest without flush-to-zero, the state every
// thread of this program runs in, and the sources are built without floating-point contraction.
#include <algorithm>
#include <bit>
#include <cmath>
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

// The range of a table's entries that the difference form's condition needs (see above).
struct TableRange {
  double span = 0;       // the largest entry less the smallest
  double magnitude = 0;  // the largest magnitude of an entry
};

// Whether a sweep of `passes` passes may compare from differences, given the smallest nonzero and
// the largest magnitude of the doubled estimates it starts from (as bits of positive floats; 0 for
// none, when every estimate is zero), for a table on the 2^-26 grid (see above).
inline bool DifferencesExactForSweep(std::uint32_t smallestBits, std::uint32_t largestBits,
                                     std::int64_t passes, TableRange table) {
  if (passes < 1 || !std::isfinite(table.span) || !std::isfinite(table.magnitude)) return false;
  if (largestBits >= 0x7F800000u) return false;  // an infinity or a NaN
  std::int64_t grid = 26;                          // the estimates are multiples of 2^-grid
  double largest = 0;                              // the largest |OP|
  if (largestBits != 0) {
    if (smallestBits == 0 || smallestBits > largestBits) return false;  // not a measured range
    // The exponent e of the smallest nonzero |E|; a subnormal's last bit is 2^-149 (OP: 2^-150).
    const std::int64_t biased = smallestBits >> 23;
    const std::int64_t leastBitOfHalf = biased == 0 ? -150 : biased - 127 - 24;
    grid = std::max<std::int64_t>(26, -leastBitOfHalf);
    largest = 0.5 * static_cast<double>(std::bit_cast<float>(largestBits));
  }
  const std::int64_t finest = grid + passes - 1;
  if (finest > 52) return false;
  const double reach = largest + static_cast<double>(passes) * table.span + table.magnitude;
  return 2 * reach <= std::ldexp(1.0, static_cast<int>(53 - finest));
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

// The same pass comparing from the difference of the plane values, D = R[q] - R[p] (exact in
// double): the plain pass's value whenever the sweep's condition above holds.
inline float UpdatedDoubledEstimateFromDifference(float partnerDoubled, double difference,
                                                  float doubled, bool exactHalving) {
  double t = std::fma(static_cast<double>(partnerDoubled), 0.5, difference);
  if (t > 1.0) t = 1.0;
  const float x = static_cast<float>(t) + doubled * 0.5f;
  return exactHalving ? (x * 0.5f) * 2.0f : x;
}

}  // namespace retinex::fast
