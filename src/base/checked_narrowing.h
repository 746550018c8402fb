#pragma once
// Range-checked narrowing conversions. Converting an out-of-range or NaN double to an integer is
// undefined behaviour in C++, so every such conversion goes through these: they round to nearest
// with ties to even and raise OverflowError for anything that does not fit.
#include <cmath>
#include <cstdint>
#include <string>

#include "base/errors.h"

namespace retinex {

// Nearest integer, ties to even, as a double (independent of the floating-point rounding mode).
inline double RoundHalfEven(double x) {
  const double down = std::floor(x);
  const double fraction = x - down;  // exact for every finite double
  if (fraction > 0.5) return down + 1.0;
  if (fraction < 0.5) return down;
  return std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
}

std::string DescribeValue(double x);

// `what` is called only on failure and names the value for the error message.
template <typename What>
std::int16_t ToInt16(double x, What&& what) {
  const double r = RoundHalfEven(x);  // NaN stays NaN and fails the test below
  if (!(r >= -32768.0 && r <= 32767.0)) {
    throw OverflowError("overflow: " + std::string(what()) + " (" + DescribeValue(x) +
                        ") does not fit a 16-bit integer");
  }
  return static_cast<std::int16_t>(r);
}

template <typename What>
std::int32_t ToInt32(double x, What&& what) {
  const double r = RoundHalfEven(x);
  if (!(r >= -2147483648.0 && r <= 2147483647.0)) {
    throw OverflowError("overflow: " + std::string(what()) + " (" + DescribeValue(x) +
                        ") does not fit a 32-bit integer");
  }
  return static_cast<std::int32_t>(r);
}

// 2^128 - 2^103 is the midpoint between the largest single and 2^128: from there on, rounding to
// nearest (ties to even) gives infinity.
inline constexpr double kSingleOverflowThreshold = 340282356779733661637539395458142568448.0;

// To single precision, rounding to nearest. A finite value whose rounding would leave the single
// range, or an infinity, raises OverflowError; NaN converts to NaN.
template <typename What>
float ToSingle(double x, What&& what) {
  if (std::fabs(x) >= kSingleOverflowThreshold) {
    throw OverflowError("overflow: " + std::string(what()) + " (" + DescribeValue(x) +
                        ") is beyond single precision");
  }
  return static_cast<float>(x);
}

}  // namespace retinex
