#pragma once
// The vector kernels of the fast enhancement, compiled for several instruction sets (SSSE3, SSE4,
// AVX2, AVX-512 on x86; whatever Highway offers elsewhere) and chosen at run time for the machine.
// They give bit for bit the values of the scalar formulas in fast_update_formula.h and
// back_transform_thresholds.h.
#include <cstddef>
#include <cstdint>

#include "retinex/back_transform_thresholds.h"

namespace retinex::fast {

// One vertical pass followed by one horizontal pass on one row of `width` estimates, all of them
// carried doubled (2 * OP, see fast_update_formula.h).
//  - in: the row's estimates before the pair; partnerIn: the estimates of its vertical partner row
//    (the row `shift` rows above it, or below for a negative shift), or nullptr when it has none.
//  - plane, partnerPlane: the plane values of the row and of the partner row, widened to double
//    (the widening is exact, and done once per row rather than once per pass).
//  - afterVertical: scratch for `width` values.
//  - out: receives the estimates after the pair; must not overlap any input.
//  - exactHalving: the average's form that is exact for any input; without it the pair is exact
//    when the passes satisfy the grid condition of fast_update_formula.h.
// The horizontal pass compares pixel x with pixel x - shift of the same row.
void UpdateRowPair(float* out, const float* partnerIn, const float* in, const double* plane,
                   const double* partnerPlane, float* afterVertical, std::int32_t width,
                   std::int32_t shift, bool exactHalving);

// The differences of plane values one row's pair of passes compares with, each carried as two
// floats: high, the difference rounded to single precision, and low, the rest (exact; 0 when the
// difference is a float). Vertical: plane[x] - partnerPlane[x]; horizontal: plane[x] -
// plane[x - shift], for the x whose partner x - shift lies in the row (other entries are not read).
// A null low means that every low of its row is 0.
struct RowDifferences {
  const float* verticalHigh = nullptr;
  const float* verticalLow = nullptr;
  const float* horizontalHigh = nullptr;
  const float* horizontalLow = nullptr;
};

// The same pair of passes as UpdateRowPair, comparing from the differences of plane values
// (fast_update_formula.h): the plain pair's values when the sweep's condition there holds. Where
// the differences are floats, the passes run in single precision.
void UpdateRowPairFromDifferences(float* out, const float* partnerIn, const float* in,
                                  const RowDifferences& differences, float* afterVertical,
                                  std::int32_t width, std::int32_t shift, bool exactHalving);

// One level of UpdateRowLevelsInPlace: its vertical partner row (nullptr when the row has none),
// and where its input row is kept (nullptr: nowhere).
struct LevelRows {
  const float* partnerIn = nullptr;
  float* ringOut = nullptr;
};

// Several pairs of passes on one row, for a sweep that keeps of each level only the row before the
// one being worked on: level l (from 0) takes as input `in` (l = 0) or the results of level l - 1,
// makes the pair of passes of UpdateRowPairFromDifferences with levels[l].partnerIn as its vertical
// partner row, and then stores its input to levels[l].ringOut, which may be its partner row itself
// (each vector of it is read before it is overwritten): there the input serves as the partner of
// level l for the next row. The last level's results go to `out`, which may be `in` itself. The
// results are exactly those of UpdateRowPairFromDifferences, level after level. `scratch` holds
// kRowLevelsScratchRows rows of `width` rounded up to a multiple of 16 floats. With AVX-512, for a
// shift of less than a vector or a whole number of vectors (RowLevelsGoTogether), the fast halving
// and every level with a partner row and a ring row, the levels go through the row together,
// vector by vector, a level's results passed on in registers.
void UpdateRowLevelsInPlace(const float* in, const LevelRows* levels, std::size_t count, float* out,
                            const RowDifferences& differences, float* scratch, std::int32_t width,
                            std::int32_t shift, bool exactHalving);

inline constexpr std::size_t kRowLevelsScratchRows = 6;

// Whether UpdateRowLevelsInPlace takes the levels of a row with this shift together on this
// processor.
bool RowLevelsGoTogether(std::int32_t shift);

// high[i] and low[i] for the difference from[i] - subtrahend[i], for i < count (see RowDifferences):
// the difference rounded to a float and its rounding error, which a float always holds exactly.
// Returns whether every low is 0.
bool SplitDifferences(float* high, float* low, const float* from, const float* subtrahend,
                      std::size_t count);

// Where SplitRowDifferences writes a row's differences: high and low of each kind (RowDifferences).
struct DifferenceRows {
  float* verticalHigh = nullptr;
  float* verticalLow = nullptr;
  float* horizontalHigh = nullptr;
  float* horizontalLow = nullptr;
};

// The differences of a row, in one go, as SplitDifferences gives them: vertical plane[x] -
// partnerPlane[x] for x < width (none when partnerPlane is null), horizontal plane[x] -
// plane[x - shift] for the x whose partner x - shift lies in the row. A row of lows is written only
// if some low of it is not 0: the result says which are (bit 0: vertical, bit 1: horizontal); the
// others are left as they were.
unsigned SplitRowDifferences(const DifferenceRows& to, const float* plane, const float* partnerPlane,
                             std::size_t width, std::int64_t shift);

// to[i] = from[i] * 0.5f for i < count (from doubled estimates to estimates: exact).
void HalveRow(float* to, const float* from, std::size_t count);

// The bits of the smallest nonzero and of the largest |values[i]| (positive floats order as their
// bits do); each 0 when every value is zero. A NaN counts as larger than any number.
struct MagnitudeRange {
  std::uint32_t smallestNonzero = 0;
  std::uint32_t largest = 0;
};
MagnitudeRange MagnitudeRangeBits(const float* values, std::size_t count);

// to[i] = from[i] widened to double, for i < count.
void WidenRow(double* to, const float* from, std::size_t count);

// bytes[i] = the back transform of estimates[i], for i from 0 up to the first value that fails
// (NaN, or too large); returns that index, or count when none fails. Later bytes are not written.
// By the bucket tables.
std::size_t BytesOfEstimates(const float* estimates, std::size_t count, std::uint8_t* bytes,
                             const ByteThresholds& thresholds);

// maxima[c] = the largest of maxima[c] and byte c of each of the `count` 3-byte pixels.
void FoldChannelMaxima(const std::uint8_t* pixels, std::size_t count, std::uint8_t* maxima);

// pixels[3 * i + 0, 1, 2] = blue[i], green[i], red[i] for i < count.
void InterleaveChannels(std::uint8_t* pixels, const std::uint8_t* blue, const std::uint8_t* green,
                        const std::uint8_t* red, std::size_t count);

// blue[i], green[i], red[i] = pixels[3 * i + 0, 1, 2] for i < count; a null output is skipped.
void SeparateChannels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* blue,
                      std::uint8_t* green, std::uint8_t* red);

// Which instruction set the kernels run with on this machine, e.g. "AVX3" or "AVX2".
const char* KernelTargetName();

}  // namespace retinex::fast
