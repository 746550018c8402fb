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
// The kernels rely on IEEE arithmetic in round-to-nearest without flush-to-zero, the state every
// thread of this program runs in, and the sources are built without floating-point contraction.

namespace retinex::fast {

// The value OP[q] takes after one pass, given its partner's estimate, the two plane values (plane
// floats widened to double, which is exact: the fast passes keep the rows in flight widened) and
// its own estimate.
inline float UpdatedEstimate(float partnerEstimate, double planeValue, double partnerPlaneValue,
                             float estimate) {
  double t = (static_cast<double>(partnerEstimate) + planeValue) - partnerPlaneValue;
  if (t > 1.0) t = 1.0;  // reset; NaN fails the test and passes unchanged
  return (static_cast<float>(t) + estimate) * 0.5f;
}

}  // namespace retinex::fast
