#pragma once
#include <cstdint>

namespace retinex {

// The first comparison distance of the multi-scale propagation for a picture whose smaller side is
// `smallerSide` pixels: 2^(floor(log2 m) - 1) as a 16-bit integer, that is the largest power of two
// not above m/2, exact at powers of two (m = 8 gives 4). m = 1 gives 2^-1, which rounds (ties to
// even) to 0, and so does m = 0 (an empty picture): no scale at all. A shift that does not fit a
// 16-bit integer (m of 65536 or more) raises OverflowError.
std::int32_t StartingShift(std::int32_t smallerSide);

}  // namespace retinex
