// The vector kernels, compiled once per instruction set by Highway's foreach_target and chosen at
// run time. Every vector step performs, lane by lane, exactly the IEEE operations of the scalar
// formulas it stands for; the scalar formulas also finish each row's last few elements.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "retinex/fast_row_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "base/vector_dispatch.h"
#include "hwy/highway.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "retinex/back_transform_thresholds.h"
#include "retinex/fast_row_kernels.h"
#include "retinex/fast_update_formula.h"

HWY_BEFORE_NAMESPACE();
namespace retinex::fast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The reset: t when t <= 1, 1 when t > 1, and a NaN passes unchanged. With x86's vector
// instructions this is one minimum: MINPD returns its second operand whenever the first is not
// below it, a NaN second operand included, so min(1, t) gives exactly that (it saves a tenth of
// the pass). Elsewhere (the scalar and emulated targets included, whose Min treats a NaN
// differently) a comparison and a blend.
template <class V>
HWY_INLINE V Reset(V t, V one) {
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
  return hn::Min(one, t);
#else
  return hn::IfThenElse(hn::Gt(t, one), one, t);
#endif
}

// out[i] = UpdatedDoubledEstimate(partnerIn[i], plane[i], partnerPlane[i], in[i], kExactHalving)
// for i < n, all estimates doubled: the comparison in double precision, the average in single
// precision (as many float lanes as the vector holds doubles).
template <bool kExactHalving>
HWY_INLINE void UpdateSpan(float* HWY_RESTRICT out, const float* partnerIn, const double* plane,
                           const double* partnerPlane, const float* in, std::size_t n) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const std::size_t lanes = hn::Lanes(dd);
  const auto one = hn::Set(dd, 1.0);
  const auto halfWide = hn::Set(dd, 0.5);
  const auto half = hn::Set(df, 0.5f);
  const auto two = hn::Set(df, 2.0f);
  const auto update = [&](auto partnerDoubled, auto planeValue, auto partnerPlaneValue, auto doubled) {
    const auto sum = hn::MulAdd(hn::PromoteTo(dd, partnerDoubled), halfWide, planeValue);
    const auto t = Reset(hn::Sub(sum, partnerPlaneValue), one);
    const auto x = hn::MulAdd(doubled, half, hn::DemoteTo(df, t));
    if constexpr (kExactHalving) return hn::Mul(hn::Mul(x, half), two);
    return x;
  };
  std::size_t i = 0;
  if (n >= lanes) {
    for (; i <= n - lanes; i += lanes) {
      hn::StoreU(update(hn::LoadU(df, partnerIn + i), hn::LoadU(dd, plane + i),
                        hn::LoadU(dd, partnerPlane + i), hn::LoadU(df, in + i)),
                 df, out + i);
    }
  }
  if (i == n) return;
#if HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
  // The row's last few pixels in one more vector whose lanes past the end are neither read nor
  // written (these instruction sets mask loads and stores lane by lane).
  const auto doubles = hn::FirstN(dd, n - i);
  const auto floats = hn::FirstN(df, n - i);
  hn::BlendedStore(update(hn::MaskedLoad(floats, df, partnerIn + i),
                          hn::MaskedLoad(doubles, dd, plane + i),
                          hn::MaskedLoad(doubles, dd, partnerPlane + i),
                          hn::MaskedLoad(floats, df, in + i)),
                   floats, df, out + i);
#else
  for (; i < n; ++i) {
    out[i] = UpdatedDoubledEstimate(partnerIn[i], plane[i], partnerPlane[i], in[i], kExactHalving);
  }
#endif
}

// A vertical pass and then a horizontal one on a row of `width` estimates: `vertical()` runs the
// first over the whole row into afterVertical when the row has a partner; `horizontal(source,
// first, end)` the second from `source` into `out` for the pixels [first, end) whose partner
// x - shift lies in the row. The others keep their values.
template <class Vertical, class Horizontal>
HWY_INLINE void PairOfPasses(float* out, bool hasPartner, const float* in, float* afterVertical,
                             std::int32_t width, std::int32_t shift, Vertical vertical,
                             Horizontal horizontal) {
  const float* source = in;
  if (hasPartner) {
    vertical();
    source = afterVertical;
  }
  const std::int64_t first = shift > 0 ? shift : 0;
  const std::int64_t end = shift > 0 ? std::int64_t{width} : std::int64_t{width} + shift;
  if (first >= end) {
    std::memcpy(out, source, static_cast<std::size_t>(width) * sizeof(float));
    return;
  }
  std::memcpy(out, source, static_cast<std::size_t>(first) * sizeof(float));
  horizontal(source, first, end);
  std::memcpy(out + end, source + end, static_cast<std::size_t>(width - end) * sizeof(float));
}

template <bool kExactHalving>
void UpdateRowPairWith(float* HWY_RESTRICT out, const float* partnerIn, const float* in,
                       const double* plane, const double* partnerPlane, float* afterVertical,
                       std::int32_t width, std::int32_t shift) {
  PairOfPasses(
      out, partnerIn != nullptr, in, afterVertical, width, shift,
      [&] {
        UpdateSpan<kExactHalving>(afterVertical, partnerIn, plane, partnerPlane, in,
                                  static_cast<std::size_t>(width));
      },
      [&](const float* source, std::int64_t first, std::int64_t end) {
        UpdateSpan<kExactHalving>(out + first, source + first - shift, plane + first,
                                  plane + first - shift, source + first,
                                  static_cast<std::size_t>(end - first));
      });
}

MagnitudeRange MagnitudeRangeBitsImpl(const float* values, std::size_t count) {
  // The bits of |v| as unsigned numbers order as the magnitudes do, a NaN above every number. For
  // the smallest nonzero one, the bits less one: zeros become the largest.
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const std::size_t lanes = hn::Lanes(df);
  const auto magnitude = hn::Set(du, 0x7FFFFFFFu);
  const auto oneBit = hn::Set(du, 1u);
  std::uint32_t smallest = 0xFFFFFFFFu;
  std::uint32_t largest = 0;
  std::size_t i = 0;
  if (count >= lanes) {
    auto least = hn::Set(du, 0xFFFFFFFFu);
    auto most = hn::Zero(du);
    for (; i <= count - lanes; i += lanes) {
      const auto bits = hn::And(hn::BitCast(du, hn::LoadU(df, values + i)), magnitude);
      least = hn::Min(least, hn::Sub(bits, oneBit));
      most = hn::Max(most, bits);
    }
    smallest = hn::GetLane(hn::MinOfLanes(du, least));
    largest = hn::GetLane(hn::MaxOfLanes(du, most));
  }
  for (; i < count; ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(values[i]) & 0x7FFFFFFFu;
    smallest = std::min(smallest, bits - 1u);
    largest = std::max(largest, bits);
  }
  return MagnitudeRange{smallest + 1u, largest};  // smallest: 0 when every value is zero
}

// UpdatedFromDifferences for a vector with a low that is not 0: in double precision, by halves,
// with D = high + low restored exactly. Out of line: it is rare, and kept out of the loops it
// would swell.
template <bool kExactHalving, class V>
HWY_NOINLINE V UpdatedFromDifferencesInDouble(V partner, V highs, V lows, V own) {
  const hn::DFromV<V> df;
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> dh;  // as many floats as doubles
  const std::size_t lanes = hn::Lanes(df);
  const std::size_t halfLanes = hn::Lanes(dd);
  HWY_ALIGN float values[4][hn::MaxLanes(df)];
  hn::Store(partner, df, values[0]);
  hn::Store(highs, df, values[1]);
  hn::Store(lows, df, values[2]);
  hn::Store(own, df, values[3]);
  for (std::size_t h = 0; h < lanes; h += halfLanes) {
    const auto at = [&](int row) { return hn::Load(dh, values[row] + h); };
    const auto difference = hn::Add(hn::PromoteTo(dd, at(1)), hn::PromoteTo(dd, at(2)));
    const auto t = Reset(hn::MulAdd(hn::PromoteTo(dd, at(0)), hn::Set(dd, 0.5), difference),
                         hn::Set(dd, 1.0));
    auto x = hn::MulAdd(at(3), hn::Set(dh, 0.5f), hn::DemoteTo(dh, t));
    if constexpr (kExactHalving) x = hn::Mul(hn::Mul(x, hn::Set(dh, 0.5f)), hn::Set(dh, 2.0f));
    hn::Store(x, dh, values[0] + h);
  }
  return hn::Load(df, values[0]);
}

// One vector of UpdatedDoubledEstimateFromDifference(partner, high + low, own, kExactHalving),
// where the difference R[q] - R[p] is carried as two floats, high (the difference rounded to
// single precision) and low (what rounding left, 0 when the difference is a float). Where every
// low of the vector is 0, the whole pass is done in single precision on as many lanes as the
// vector holds floats: t = fma(E[p], 0.5, D) rounded once to a float is the float of the double
// result, since under the sweep's condition that result is exact. Elsewhere the vector takes the
// double-precision form. Without kLows every low is 0 and `lows` is not looked at.
template <bool kExactHalving, bool kLows, class V>
HWY_INLINE V UpdatedFromDifferences(V partner, V highs, V lows, V own) {
  const hn::DFromV<V> df;
  const auto half = hn::Set(df, 0.5f);
  if (!kLows || HWY_LIKELY(hn::AllTrue(df, hn::Eq(lows, hn::Zero(df))))) {
    const auto x = hn::MulAdd(own, half, Reset(hn::MulAdd(partner, half, highs), hn::Set(df, 1.0f)));
    if constexpr (kExactHalving) return hn::Mul(hn::Mul(x, half), hn::Set(df, 2.0f));
    return x;
  }
  return UpdatedFromDifferencesInDouble<kExactHalving>(partner, highs, lows, own);
}

// out[i] = UpdatedDoubledEstimateFromDifference(partnerIn[i], high[i] + low[i], in[i],
// kExactHalving) for i < n (see UpdatedFromDifferences). The `room` pixels before the span belong
// to the rows of out, high, low and in too (not to partnerIn's).
template <bool kExactHalving, bool kLows>
HWY_INLINE void UpdateSpanFromDifferences(float* HWY_RESTRICT out, const float* partnerIn,
                                          const float* high, const float* low, const float* in,
                                          std::size_t n, std::size_t room) {
  const hn::ScalableTag<float> df;
  const std::size_t lanes = hn::Lanes(df);
  const auto zero = hn::Zero(df);
  using V = hn::Vec<decltype(df)>;
  const auto update = [&](V partner, V highs, V lows, V own) __attribute__((always_inline)) {
    return UpdatedFromDifferences<kExactHalving, kLows>(partner, highs, lows, own);
  };
  std::size_t i = 0;
#if HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
  // Whole vectors line up with `out`'s cache lines (and so with the rows beside it, which start
  // where it does): a vector that straddles two lines costs two accesses. The span's first pixels
  // before that go in the vector that ends there, whose lanes before the span keep out's values
  // (those lanes of high, low and `in` are read, and their results dropped; the partner's are
  // not read at all). These instruction sets mask loads lane by lane.
  const std::size_t vectorBytes = lanes * sizeof(float);
  const auto offset = [&](const float* p) { return reinterpret_cast<std::uintptr_t>(p) % vectorBytes; };
  const std::size_t before = offset(out) / sizeof(float);
  if (before != 0 && before <= room && lanes - before <= n && offset(out) % sizeof(float) == 0 &&
      offset(high) == offset(out) && offset(low) == offset(out) && offset(in) == offset(out)) {
    const auto inSpan = hn::Not(hn::FirstN(df, before));
    float* const start = out - before;
    const auto own = hn::LoadU(df, in - before);
    const auto updated = update(hn::MaskedLoad(inSpan, df, partnerIn - before), hn::LoadU(df, high - before),
                                kLows ? hn::LoadU(df, low - before) : zero, own);
    hn::StoreU(hn::IfThenElse(inSpan, updated, hn::LoadU(df, start)), df, start);
    i = lanes - before;
  }
#else
  (void)room;
#endif
  for (const std::size_t whole = i + (n - i) / lanes * lanes; i < whole; i += lanes) {
    hn::StoreU(update(hn::LoadU(df, partnerIn + i), hn::LoadU(df, high + i),
                      kLows ? hn::LoadU(df, low + i) : zero, hn::LoadU(df, in + i)),
               df, out + i);
  }
  if (i == n) return;
#if HWY_TARGET == HWY_AVX3_DL || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
  // The last few pixels in one more vector whose lanes past the end are neither read nor written;
  // the masked-off lanes load 0, a low of 0 among them.
  const auto floats = hn::FirstN(df, n - i);
  const auto load = [&](const float* p) { return hn::MaskedLoad(floats, df, p); };
  hn::BlendedStore(update(load(partnerIn + i), load(high + i), kLows ? load(low + i) : zero,
                          load(in + i)),
                   floats, df, out + i);
#else
  for (; i < n; ++i) {
    const double lowValue = kLows ? static_cast<double>(low[i]) : 0.0;
    out[i] = UpdatedDoubledEstimateFromDifference(
        partnerIn[i], static_cast<double>(high[i]) + lowValue, in[i], kExactHalving);
  }
#endif
}

#if HWY_TARGET == HWY_AVX3
// Levels of UpdateRowLevelsInPlace together. A group of up to kGroupLevels levels goes through the
// row as a wavefront, level l one vector behind level l - 1, so that the levels of one step are
// independent of each other (the processor overlaps them) while each takes its input from the
// level below in a register, as that level left it the step before. Each level makes a vector's
// vertical pass and at once its horizontal one, whose partners x - shift lie in vertical results
// this level has already made: the row goes left to right for a positive shift and right to left
// for a negative one. The differences of a vector are read once and passed up with it. So per
// vector a level reads its partner row and writes its input to its ring row, and only the group's
// last level writes its results. Each lane computes exactly what the separate passes compute.
// AVX-512 masks loads and stores lane by lane: the lanes of the last vector past the row are
// neither read nor written, nor are the horizontal differences of pixels without a partner.
constexpr std::size_t kGroupLevels = 4;

// Where a level finds the horizontal partners of a vector's pixels: for a shift of less than a
// vector, in its vertical results of this vector and the one before, picked by a two-register
// lane permute; for a shift of one vector, in those of the vector before; for a shift of several
// whole vectors, in a history row of its vertical results, stored as they are made.
enum class HorizontalPartners { kPermuted, kPrevious, kHistory };

bool LevelsGoTogether(std::int64_t shift) {
  const std::int64_t magnitude = shift < 0 ? -shift : shift;
  return magnitude != 0 && (magnitude < 16 || magnitude % 16 == 0);
}

template <std::size_t kLevels, HorizontalPartners kPartners, bool kLows>
void LevelGroup(const float* in, const LevelRows* levels, float* out, float* history,
                std::int64_t pitch, const RowDifferences& differences, std::int64_t width,
                std::int64_t shift) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  using V = hn::Vec<decltype(df)>;
  constexpr std::int64_t kLanes = 16;
  static_assert(hn::MaxLanes(df) == kLanes);
  const float* partner[kLevels];
  float* ring[kLevels];
  float* past[kLevels];
  for (std::size_t l = 0; l < kLevels; ++l) {
    partner[l] = levels[l].partnerIn;
    ring[l] = levels[l].ringOut;
    past[l] = history + static_cast<std::int64_t>(l) * pitch;
  }
  const std::int64_t magnitude = shift < 0 ? -shift : shift;
  const std::int64_t lag = magnitude / kLanes;  // vectors between a pixel and its partner
  const std::int64_t first = shift > 0 ? shift : 0;  // the pixels [first, end) have a partner
  const std::int64_t end = shift > 0 ? width : width + shift;
  const float* HWY_RESTRICT const verticalHigh = differences.verticalHigh;
  const float* HWY_RESTRICT const verticalLow = differences.verticalLow;
  const float* HWY_RESTRICT const high = differences.horizontalHigh;
  const float* HWY_RESTRICT const low = differences.horizontalLow;
  const V zero = hn::Zero(df);
  // Permuted partners of a vector's lanes, from `before` (the vertical results of the vector on
  // the side the row starts from) and `current`: lanes offset .. offset + 15 of the 32 lanes of
  // `before` and `current` (shift > 0), or of `current` and `before` (shift < 0: the index's bit
  // 4, which picks the register, flipped).
  const __m512i index =
      shift > 0 ? hn::Iota(di, static_cast<std::int32_t>(kLanes - magnitude % kLanes)).raw
                : hn::Xor(hn::Iota(di, static_cast<std::int32_t>(magnitude % kLanes)), hn::Set(di, 16)).raw;
  const std::int64_t vectors = (width + kLanes - 1) / kLanes;
  // The vector at position i in the order the row is gone through starts at pixel
  // origin + i * step. The vectors from innerFrom to innerTo lie wholly in the row and every pixel
  // of them has its partner there.
  const std::int64_t origin = shift > 0 ? 0 : (vectors - 1) * kLanes;
  const std::int64_t step = shift > 0 ? kLanes : -kLanes;
  const std::int64_t innerFrom = shift > 0 ? std::min((first + kLanes - 1) / kLanes, vectors)
                                           : vectors - std::max<std::int64_t>(end, 0) / kLanes;
  const std::int64_t innerTo = shift > 0 ? std::max(width / kLanes, innerFrom) : vectors;

  // What level l hands to level l + 1 with a vector: its results, and the vector's differences.
  struct Carried {
    V values, verticalHighs, verticalLows, highs, lows;
  };
  Carried carried[kLevels];
  V before[kLevels];  // each level's vertical results of the vector before
  for (std::size_t l = 0; l < kLevels; ++l) before[l] = zero;

  // Level l on the vector at position i; kEdge: some of its lanes lie past the row or have no
  // partner.
  const auto levelAt = [&](std::size_t l, std::int64_t i, auto edge) __attribute__((always_inline)) {
    constexpr bool kEdge = decltype(edge)::value;
    const std::int64_t x = origin + i * step;
    const auto inRow = hn::FirstN(df, static_cast<std::size_t>(std::clamp<std::int64_t>(width - x, 0, kLanes)));
    const auto taking =
        hn::AndNot(hn::FirstN(df, static_cast<std::size_t>(std::clamp<std::int64_t>(first - x, 0, kLanes))),
                   hn::FirstN(df, static_cast<std::size_t>(std::clamp<std::int64_t>(end - x, 0, kLanes))));
    const auto load = [&](const float* row, auto mask) __attribute__((always_inline)) {
      if constexpr (kEdge) return hn::MaskedLoad(mask, df, row + x);
      return hn::LoadU(df, row + x);
    };
    const auto store = [&](V v, float* row) __attribute__((always_inline)) {
      if constexpr (kEdge) {
        hn::BlendedStore(v, inRow, df, row + x);
      } else {
        hn::StoreU(v, df, row + x);
      }
    };
    Carried c;
    if (l == 0) {
      c.values = load(in, inRow);
      c.verticalHighs = load(verticalHigh, inRow);
      c.highs = load(high, taking);
      c.verticalLows = zero;
      c.lows = zero;
      if constexpr (kLows) {
        if (verticalLow != nullptr) c.verticalLows = load(verticalLow, inRow);
        if (low != nullptr) c.lows = load(low, taking);
      }
    } else {
      c = carried[l];
    }
    const V partners = load(partner[l], inRow);
    store(c.values, ring[l]);  // after its partner row is read: the two may be one
    const V v = UpdatedFromDifferences<false, kLows>(partners, c.verticalHighs, c.verticalLows, c.values);
    V neighbours = zero;
    if constexpr (kPartners == HorizontalPartners::kPermuted) {
      neighbours = V{_mm512_permutex2var_ps(before[l].raw, index, v.raw)};
      before[l] = v;
    } else if constexpr (kPartners == HorizontalPartners::kPrevious) {
      neighbours = before[l];
      before[l] = v;
    } else {
      // The history row holds whole vectors (it is as long as the row rounded up to them).
      if (!kEdge || i >= lag) neighbours = hn::LoadU(df, past[l] + x - shift);
      hn::StoreU(v, df, past[l] + x);
    }
    V h = UpdatedFromDifferences<false, kLows>(neighbours, c.highs, c.lows, v);
    if constexpr (kEdge) h = hn::IfThenElse(taking, h, v);
    if (l + 1 < kLevels) {
      c.values = h;
      carried[l + 1] = c;
    } else {
      store(h, out);
    }
  };
  // Step t: level l on the vector at position t - l, the top level first (each level takes what
  // the level below left the step before, before that level leaves the next).
  const auto stepAt = [&](std::int64_t t, auto inner) __attribute__((always_inline)) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLevels; ++k) {
      const std::size_t l = kLevels - 1 - k;
      const std::int64_t i = t - static_cast<std::int64_t>(l);
      if constexpr (decltype(inner)::value) {
        levelAt(l, i, std::false_type{});
      } else if (i >= 0 && i < vectors) {
        if (i >= innerFrom && i < innerTo) {
          levelAt(l, i, std::false_type{});
        } else {
          levelAt(l, i, std::true_type{});
        }
      }
    }
  };
  // The steps at which every level is on an inner vector run without checks.
  const std::int64_t steps = vectors + static_cast<std::int64_t>(kLevels) - 1;
  const std::int64_t innerStepsFrom = innerFrom + static_cast<std::int64_t>(kLevels) - 1;
  std::int64_t t = 0;
  for (; t < steps && (t < innerStepsFrom || t >= innerTo); ++t) stepAt(t, std::false_type{});
  for (; t < innerTo; ++t) stepAt(t, std::true_type{});
  for (; t < steps; ++t) stepAt(t, std::false_type{});
}

template <HorizontalPartners kPartners, bool kLows, std::size_t... kCounts>
void LevelGroupFor(std::size_t count, const float* in, const LevelRows* levels, float* out,
                   float* history, std::int64_t pitch, const RowDifferences& differences,
                   std::int64_t width, std::int64_t shift, std::index_sequence<kCounts...>) {
  (void)((count == kCounts + 1 &&
          (LevelGroup<kCounts + 1, kPartners, kLows>(in, levels, out, history, pitch, differences,
                                                     width, shift),
           true)) ||
         ...);
}

// Every level in groups of at most kGroupLevels, as even as they come; the results of a group
// but the last go to one of the first two scratch rows, from which the next group starts. The
// scratch rows after those are the history rows.
template <HorizontalPartners kPartners, bool kLows>
void LevelGroups(const float* in, const LevelRows* levels, std::size_t count, float* out,
                 const RowDifferences& differences, float* scratch, std::int64_t pitch,
                 std::int64_t width, std::int64_t shift) {
  const std::size_t groups = (count + kGroupLevels - 1) / kGroupLevels;
  std::size_t done = 0;
  const float* from = in;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t size = (count - done) / (groups - g);
    float* const to = g + 1 == groups ? out : scratch + static_cast<std::int64_t>(g % 2) * pitch;
    LevelGroupFor<kPartners, kLows>(size, from, levels + done, to, scratch + 2 * pitch, pitch,
                                    differences, width, shift,
                                    std::make_index_sequence<kGroupLevels>());
    from = to;
    done += size;
  }
}

template <HorizontalPartners kPartners>
void LevelGroupsFor(const float* in, const LevelRows* levels, std::size_t count, float* out,
                    const RowDifferences& differences, float* scratch, std::int64_t pitch,
                    std::int64_t width, std::int64_t shift) {
  if (differences.verticalLow != nullptr || differences.horizontalLow != nullptr) {
    LevelGroups<kPartners, true>(in, levels, count, out, differences, scratch, pitch, width, shift);
  } else {
    LevelGroups<kPartners, false>(in, levels, count, out, differences, scratch, pitch, width, shift);
  }
}
#endif

template <bool kExactHalving>
void UpdateRowPairFromDifferencesWith(float* HWY_RESTRICT out, const float* partnerIn,
                                      const float* in, const RowDifferences& differences,
                                      float* afterVertical, std::int32_t width, std::int32_t shift) {
  // A span with its lows, or without them when they are all 0.
  const auto span = [](float* to, const float* partner, const float* high, const float* low,
                       const float* own, std::size_t n, std::size_t room) {
    if (low != nullptr) {
      UpdateSpanFromDifferences<kExactHalving, true>(to, partner, high, low, own, n, room);
    } else {
      UpdateSpanFromDifferences<kExactHalving, false>(to, partner, high, nullptr, own, n, room);
    }
  };
  PairOfPasses(
      out, partnerIn != nullptr, in, afterVertical, width, shift,
      [&] {
        span(afterVertical, partnerIn, differences.verticalHigh, differences.verticalLow, in,
             static_cast<std::size_t>(width), 0);
      },
      [&](const float* source, std::int64_t first, std::int64_t end) {
        const float* const low = differences.horizontalLow;
        span(out + first, source + first - shift, differences.horizontalHigh + first,
             low != nullptr ? low + first : nullptr, source + first,
             static_cast<std::size_t>(end - first), static_cast<std::size_t>(first));
      });
}

void UpdateRowPairFromDifferencesImpl(float* HWY_RESTRICT out, const float* partnerIn,
                                      const float* in, const RowDifferences& differences,
                                      float* afterVertical, std::int32_t width, std::int32_t shift,
                                      bool exactHalving) {
  if (exactHalving) {
    UpdateRowPairFromDifferencesWith<true>(out, partnerIn, in, differences, afterVertical, width, shift);
  } else {
    UpdateRowPairFromDifferencesWith<false>(out, partnerIn, in, differences, afterVertical, width, shift);
  }
}

void UpdateRowLevelsInPlaceImpl(const float* in, const LevelRows* levels, std::size_t count,
                                float* out, const RowDifferences& differences, float* scratch,
                                std::int32_t width, std::int32_t shift, bool exactHalving) {
  if (count == 0 || width <= 0) return;
  const std::int64_t pitch = (std::int64_t{width} + 15) / 16 * 16;
#if HWY_TARGET == HWY_AVX3
  // Together unless the exact halving is asked for (rare: the fast form is exact nearly always),
  // or a level lacks a partner or ring row.
  const bool complete = std::all_of(levels, levels + count, [](const LevelRows& level) {
    return level.partnerIn != nullptr && level.ringOut != nullptr;
  });
  if (LevelsGoTogether(shift) && complete && !exactHalving) {
    const std::int64_t magnitude = shift < 0 ? -shift : shift;
    if (magnitude < 16) {
      LevelGroupsFor<HorizontalPartners::kPermuted>(in, levels, count, out, differences, scratch, pitch, width, shift);
    } else if (magnitude == 16) {
      LevelGroupsFor<HorizontalPartners::kPrevious>(in, levels, count, out, differences, scratch, pitch, width, shift);
    } else {
      LevelGroupsFor<HorizontalPartners::kHistory>(in, levels, count, out, differences, scratch, pitch, width, shift);
    }
    return;
  }
#endif
  const auto bytes = static_cast<std::size_t>(width) * sizeof(float);
  // Level by level. Without partner rows (a chain's first row) nothing is read from the ring rows,
  // and each level's results go straight to the ring row of the level after it, the first level's
  // input copied to its own (and read from there, so that `out` may be `in`).
  const bool partnerless = std::all_of(levels, levels + count, [](const LevelRows& level) {
    return level.partnerIn == nullptr && level.ringOut != nullptr;
  });
  if (partnerless) {
    std::memcpy(levels[0].ringOut, in, bytes);
    for (std::size_t l = 0; l < count; ++l) {
      UpdateRowPairFromDifferencesImpl(l + 1 < count ? levels[l + 1].ringOut : out, nullptr, levels[l].ringOut,
                                       differences, scratch + 2 * pitch, width, shift, exactHalving);
    }
    return;
  }
  // Otherwise each level into one of the first two scratch rows in turn (the third is the vertical
  // pass's), and its input into its ring row once its partner row has been read.
  const float* from = in;
  for (std::size_t l = 0; l < count; ++l) {
    float* const to = scratch + static_cast<std::int64_t>(l % 2) * pitch;
    UpdateRowPairFromDifferencesImpl(to, levels[l].partnerIn, from, differences, scratch + 2 * pitch,
                                     width, shift, exactHalving);
    if (levels[l].ringOut != nullptr) std::memcpy(levels[l].ringOut, from, bytes);
    from = to;
  }
  std::memcpy(out, from, bytes);
}

// Knuth's two-sum of a and -b: the rounded difference, and in `error` its exact rounding error
// (`part` is the share of -b in the rounded difference).
template <class V>
HWY_INLINE V DifferenceAndError(V a, V b, V& error) {
  const V rounded = hn::Sub(a, b);
  const V part = hn::Sub(rounded, a);
  error = hn::Add(hn::Sub(a, hn::Sub(rounded, part)), hn::Sub(hn::Neg(b), part));
  return rounded;
}
inline float DifferenceAndError(float a, float b, float& error) {
  const float rounded = a - b;
  const float part = rounded - a;
  error = (a - (rounded - part)) + (-b - part);
  return rounded;
}

bool SplitDifferencesImpl(float* HWY_RESTRICT high, float* HWY_RESTRICT low, const float* from,
                          const float* subtrahend, std::size_t count) {
  const hn::ScalableTag<float> df;
  const std::size_t lanes = hn::Lanes(df);
  std::size_t i = 0;
  bool floats = true;
  if (count >= lanes) {
    auto lows = hn::Zero(df);
    for (; i <= count - lanes; i += lanes) {
      hn::Vec<decltype(df)> error;
      hn::StoreU(DifferenceAndError(hn::LoadU(df, from + i), hn::LoadU(df, subtrahend + i), error), df, high + i);
      hn::StoreU(error, df, low + i);
      lows = hn::Or(lows, error);  // the errors' bits together: +0 or -0 while every error is 0
    }
    floats = hn::AllTrue(df, hn::Eq(lows, hn::Zero(df)));
  }
  for (; i < count; ++i) {
    high[i] = DifferenceAndError(from[i], subtrahend[i], low[i]);
    floats = floats && low[i] == 0.0f;
  }
  return floats;
}

unsigned SplitRowDifferencesImpl(const DifferenceRows& to, const float* plane,
                                 const float* partnerPlane, std::size_t width, std::int64_t shift) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  using V = hn::Vec<decltype(df)>;
  const std::size_t lanes = hn::Lanes(df);
  const auto count = static_cast<std::int64_t>(width);
  const std::size_t first = static_cast<std::size_t>(std::clamp<std::int64_t>(shift > 0 ? shift : 0, 0, count));
  const std::size_t end = static_cast<std::size_t>(std::clamp<std::int64_t>(shift > 0 ? count : count + shift, 0, count));
  // A row of lows is written from its first low that is not 0 on, the entries before it then
  // zeroed at once: rows that are never written keep the cache for the rows in flight.
  struct Kind {
    float* high;
    float* low;
    std::size_t from;  // where the kind's differences begin
    bool lows = false;
    void Keep(std::size_t upTo) {
      if (upTo > from) std::memset(low + from, 0, (upTo - from) * sizeof(float));
      lows = true;
    }
  };
  Kind vertical{to.verticalHigh, to.verticalLow, 0};
  Kind horizontal{to.horizontalHigh, to.horizontalLow, first};
  const auto one = [&](Kind& kind, std::size_t i, float a, float b) {
    float error;
    kind.high[i] = DifferenceAndError(a, b, error);
    if (error != 0.0f && !kind.lows) kind.Keep(i);
    if (kind.lows) kind.low[i] = error;
  };
  // Two floats of one sign and binade (the same sign and exponent bits; subnormals count as one)
  // lie on the grid of that binade's last bit, and so does their difference, which is smaller: it
  // is a float, its error 0. The entries of the bytes photographs are mostly made of share a
  // binade, so a vector's errors are worked out only when some pair does not.
  const auto binade = hn::Set(du, 0x00800000u);
  const auto whole = [&](Kind& kind, std::size_t x, V a, V b) HWY_ATTR {
    if (HWY_LIKELY(hn::AllTrue(du, hn::Lt(hn::Xor(hn::BitCast(du, a), hn::BitCast(du, b)), binade)))) {
      hn::StoreU(hn::Sub(a, b), df, kind.high + x);
      if (kind.lows) hn::StoreU(hn::Zero(df), df, kind.low + x);
      return;
    }
    V error;
    hn::StoreU(DifferenceAndError(a, b, error), df, kind.high + x);
    if (!kind.lows && !hn::AllTrue(df, hn::Eq(error, hn::Zero(df)))) kind.Keep(x);
    if (kind.lows) hn::StoreU(error, df, kind.low + x);
  };
  std::size_t x = 0;
  for (; x + lanes <= width; x += lanes) {
    const V a = hn::LoadU(df, plane + x);
    if (partnerPlane != nullptr) whole(vertical, x, a, hn::LoadU(df, partnerPlane + x));
    if (x >= first && x + lanes <= end) {
      whole(horizontal, x, a, hn::LoadU(df, plane + x - shift));
    } else {
      for (std::size_t i = std::max(x, first); i < std::min(x + lanes, end); ++i) {
        one(horizontal, i, plane[i], plane[i - shift]);
      }
    }
  }
  for (std::size_t i = x; i < width; ++i) {
    if (partnerPlane != nullptr) one(vertical, i, plane[i], partnerPlane[i]);
    if (i >= first && i < end) one(horizontal, i, plane[i], plane[i - shift]);
  }
  return (vertical.lows ? 1u : 0u) | (horizontal.lows ? 2u : 0u);
}

void UpdateRowPairImpl(float* HWY_RESTRICT out, const float* partnerIn, const float* in,
                       const double* plane, const double* partnerPlane, float* afterVertical,
                       std::int32_t width, std::int32_t shift, bool exactHalving) {
  if (exactHalving) {
    UpdateRowPairWith<true>(out, partnerIn, in, plane, partnerPlane, afterVertical, width, shift);
  } else {
    UpdateRowPairWith<false>(out, partnerIn, in, plane, partnerPlane, afterVertical, width, shift);
  }
}

void HalveRowImpl(float* HWY_RESTRICT to, const float* from, std::size_t count) {
  const hn::ScalableTag<float> df;
  const std::size_t lanes = hn::Lanes(df);
  const auto half = hn::Set(df, 0.5f);
  std::size_t i = 0;
  if (count >= lanes) {
    for (; i <= count - lanes; i += lanes) hn::StoreU(hn::Mul(hn::LoadU(df, from + i), half), df, to + i);
  }
  for (; i < count; ++i) to[i] = from[i] * 0.5f;
}

void WidenRowImpl(double* HWY_RESTRICT to, const float* from, std::size_t count) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const std::size_t lanes = hn::Lanes(dd);
  std::size_t i = 0;
  if (count >= lanes) {
    for (; i <= count - lanes; i += lanes) hn::StoreU(hn::PromoteTo(dd, hn::LoadU(df, from + i)), dd, to + i);
  }
  for (; i < count; ++i) to[i] = from[i];
}

std::size_t BytesOfEstimatesImpl(const float* estimates, std::size_t count, std::uint8_t* bytes,
                                 const ByteThresholds& thresholds) {
  // Two gathers a vector from the bucket tables. (With AVX-512 a binary search over the thresholds
  // held in registers, by lane permutes, is faster for a row on its own, but measured in whole
  // enhancements the gathers took 3-4 % less time at 597x388 and as much at 4000x3000.)
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<std::uint8_t, decltype(di)> du8;
  const std::size_t lanes = hn::Lanes(df);
  const auto origin = hn::Set(df, thresholds.origin);
  const auto scale = hn::Set(df, thresholds.scale);
  const auto zero = hn::Zero(df);
  const auto lastBucket = hn::Set(df, static_cast<float>(ByteThresholds::kBuckets - 1));
  const auto firstFailing = hn::Set(df, thresholds.firstFailing);
  const auto oneInt = hn::Set(di, 1);
  std::size_t i = 0;
  if (count >= lanes) {
    for (; i <= count - lanes; i += lanes) {
      const auto v = hn::LoadU(df, estimates + i);
      // A failing value (NaN or too large) anywhere in the vector: finish one by one from here.
      if (!hn::AllTrue(df, hn::Lt(v, firstFailing))) break;
      const auto f = hn::Min(hn::Max(hn::Mul(hn::Sub(v, origin), scale), zero), lastBucket);
      const auto bucket = hn::ConvertTo(di, f);  // truncates, as the scalar cast does
      const auto below = hn::GatherIndex(di, thresholds.bytesBelow.data(), bucket);
      const auto inBucket = hn::GatherIndex(df, thresholds.thresholdInBucket.data(), bucket);
      const auto reached = hn::RebindMask(di, hn::Ge(v, inBucket));
      const auto byte = hn::Add(below, hn::IfThenElseZero(reached, oneInt));
      hn::StoreU(hn::DemoteTo(du8, byte), du8, bytes + i);
    }
  }
  for (; i < count; ++i) {
    if (BackTransformFails(estimates[i], thresholds)) return i;
    bytes[i] = TableByte(estimates[i], thresholds);
  }
  return count;
}

void FoldChannelMaximaImpl(const std::uint8_t* HWY_RESTRICT pixels, std::size_t count,
                           std::uint8_t* HWY_RESTRICT maxima) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  if (count >= lanes) {
    auto blue = hn::Zero(d), green = hn::Zero(d), red = hn::Zero(d);
    for (; i <= count - lanes; i += lanes) {
      hn::Vec<decltype(d)> b, g, r;
      hn::LoadInterleaved3(d, pixels + 3 * i, b, g, r);
      blue = hn::Max(blue, b);
      green = hn::Max(green, g);
      red = hn::Max(red, r);
    }
    HWY_ALIGN std::uint8_t found[3][hn::MaxLanes(d)];
    hn::Store(blue, d, found[0]);
    hn::Store(green, d, found[1]);
    hn::Store(red, d, found[2]);
    for (int c = 0; c < 3; ++c) {
      for (std::size_t j = 0; j < lanes; ++j) maxima[c] = std::max(maxima[c], found[c][j]);
    }
  }
  for (; i < count; ++i) {
    for (int c = 0; c < 3; ++c) maxima[c] = std::max(maxima[c], pixels[3 * i + c]);
  }
}

void InterleaveChannelsImpl(std::uint8_t* HWY_RESTRICT pixels, const std::uint8_t* blue,
                            const std::uint8_t* green, const std::uint8_t* red, std::size_t count) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  if (count >= lanes) {
    for (; i <= count - lanes; i += lanes) {
      hn::StoreInterleaved3(hn::LoadU(d, blue + i), hn::LoadU(d, green + i), hn::LoadU(d, red + i),
                            d, pixels + 3 * i);
    }
  }
  for (; i < count; ++i) {
    pixels[3 * i] = blue[i];
    pixels[3 * i + 1] = green[i];
    pixels[3 * i + 2] = red[i];
  }
}

void SeparateChannelsImpl(const std::uint8_t* HWY_RESTRICT pixels, std::size_t count,
                          std::uint8_t* blue, std::uint8_t* green, std::uint8_t* red) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  if (count >= lanes) {
    for (; i <= count - lanes; i += lanes) {
      hn::Vec<decltype(d)> b, g, r;
      hn::LoadInterleaved3(d, pixels + 3 * i, b, g, r);
      if (blue != nullptr) hn::StoreU(b, d, blue + i);
      if (green != nullptr) hn::StoreU(g, d, green + i);
      if (red != nullptr) hn::StoreU(r, d, red + i);
    }
  }
  for (; i < count; ++i) {
    if (blue != nullptr) blue[i] = pixels[3 * i];
    if (green != nullptr) green[i] = pixels[3 * i + 1];
    if (red != nullptr) red[i] = pixels[3 * i + 2];
  }
}

const char* KernelTargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace retinex::fast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace retinex::fast {


void SeparateChannels(const std::uint8_t* pixels, std::size_t count, std::uint8_t* blue,
                      std::uint8_t* green, std::uint8_t* red) {
  RETINEX_VECTOR_DISPATCH(SeparateChannelsImpl)(pixels, count, blue, green, red);
}

void FoldChannelMaxima(const std::uint8_t* pixels, std::size_t count, std::uint8_t* maxima) {
  RETINEX_VECTOR_DISPATCH(FoldChannelMaximaImpl)(pixels, count, maxima);
}

void InterleaveChannels(std::uint8_t* pixels, const std::uint8_t* blue, const std::uint8_t* green,
                        const std::uint8_t* red, std::size_t count) {
  RETINEX_VECTOR_DISPATCH(InterleaveChannelsImpl)(pixels, blue, green, red, count);
}

void UpdateRowPair(float* out, const float* partnerIn, const float* in, const double* plane,
                   const double* partnerPlane, float* afterVertical, std::int32_t width,
                   std::int32_t shift, bool exactHalving) {
  RETINEX_VECTOR_DISPATCH(UpdateRowPairImpl)
  (out, partnerIn, in, plane, partnerPlane, afterVertical, width, shift, exactHalving);
}

void UpdateRowPairFromDifferences(float* out, const float* partnerIn, const float* in,
                                  const RowDifferences& differences, float* afterVertical,
                                  std::int32_t width, std::int32_t shift, bool exactHalving) {
  RETINEX_VECTOR_DISPATCH(UpdateRowPairFromDifferencesImpl)
  (out, partnerIn, in, differences, afterVertical, width, shift, exactHalving);
}

void UpdateRowLevelsInPlace(const float* in, const LevelRows* levels, std::size_t count, float* out,
                            const RowDifferences& differences, float* scratch, std::int32_t width,
                            std::int32_t shift, bool exactHalving) {
  RETINEX_VECTOR_DISPATCH(UpdateRowLevelsInPlaceImpl)
  (in, levels, count, out, differences, scratch, width, shift, exactHalving);
}

bool RowLevelsGoTogether(std::int32_t shift) {
  const std::int32_t magnitude = shift < 0 ? -shift : shift;
  return ChosenVectorTarget() == VectorTarget::Avx3 && magnitude != 0 &&
         (magnitude < 16 || magnitude % 16 == 0);
}

unsigned SplitRowDifferences(const DifferenceRows& to, const float* plane,
                             const float* partnerPlane, std::size_t width, std::int64_t shift) {
  return RETINEX_VECTOR_DISPATCH(SplitRowDifferencesImpl)(to, plane, partnerPlane, width, shift);
}

bool SplitDifferences(float* high, float* low, const float* from, const float* subtrahend,
                      std::size_t count) {
  return RETINEX_VECTOR_DISPATCH(SplitDifferencesImpl)(high, low, from, subtrahend, count);
}

void HalveRow(float* to, const float* from, std::size_t count) {
  RETINEX_VECTOR_DISPATCH(HalveRowImpl)(to, from, count);
}

MagnitudeRange MagnitudeRangeBits(const float* values, std::size_t count) {
  return RETINEX_VECTOR_DISPATCH(MagnitudeRangeBitsImpl)(values, count);
}

void WidenRow(double* to, const float* from, std::size_t count) {
  RETINEX_VECTOR_DISPATCH(WidenRowImpl)(to, from, count);
}

std::size_t BytesOfEstimates(const float* estimates, std::size_t count, std::uint8_t* bytes,
                             const ByteThresholds& thresholds) {
  return RETINEX_VECTOR_DISPATCH(BytesOfEstimatesImpl)(estimates, count, bytes, thresholds);
}

const char* KernelTargetName() { return RETINEX_VECTOR_DISPATCH(KernelTargetNameImpl)(); }

}  // namespace retinex::fast
#endif  // HWY_ONCE
