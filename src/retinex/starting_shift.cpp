#include "retinex/starting_shift.h"

#include <bit>
#include <cmath>
#include <string>

#include "base/checked_narrowing.h"

namespace retinex {

std::int32_t StartingShift(std::int32_t smallerSide) {
  if (smallerSide < 1) return 0;  // ln 0 = -inf: the shift 2^-inf is 0
  // floor(log2 m) from the highest set bit, so powers of two come out exact.
  const int log2m = std::bit_width(static_cast<std::uint32_t>(smallerSide)) - 1;
  const double shift = std::ldexp(1.0, log2m - 1);
  return ToInt16(shift, [&] {
    return "the starting shift for a smaller side of " + std::to_string(smallerSide) + " pixels";
  });
}

}  // namespace retinex
