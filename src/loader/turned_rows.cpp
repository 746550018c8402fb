// Compiled once per instruction set by Highway's foreach_target and chosen at run time.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "loader/turned_rows.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "base/vector_dispatch.h"
#include "hwy/highway.h"

#include "loader/turned_rows.h"

#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace loader {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR

// 16 x 16 bytes: v[i] holds row i on entry and column i on return.
template <class D>
HWY_INLINE void Transpose16(D d, hn::Vec<D> v[16]) {
  const hn::Repartition<std::uint16_t, D> d16;
  const hn::Repartition<std::uint32_t, D> d32;
  const hn::Repartition<std::uint64_t, D> d64;
  hn::Vec<D> a[16];
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = hn::InterleaveLower(d, v[2 * i], v[2 * i + 1]);
    a[2 * i + 1] = hn::InterleaveUpper(d, v[2 * i], v[2 * i + 1]);
  }
  // Pairs of bytes from rows 2k, 2k + 1: now pairs of those pairs, from four rows.
  for (int q = 0; q < 4; ++q) {
    const int at = 4 * q;
    const auto lo0 = hn::BitCast(d16, a[at]), lo1 = hn::BitCast(d16, a[at + 2]);
    const auto hi0 = hn::BitCast(d16, a[at + 1]), hi1 = hn::BitCast(d16, a[at + 3]);
    v[at] = hn::BitCast(d, hn::InterleaveLower(d16, lo0, lo1));
    v[at + 1] = hn::BitCast(d, hn::InterleaveUpper(d16, lo0, lo1));
    v[at + 2] = hn::BitCast(d, hn::InterleaveLower(d16, hi0, hi1));
    v[at + 3] = hn::BitCast(d, hn::InterleaveUpper(d16, hi0, hi1));
  }
  // Groups of four rows: eight.
  for (int h = 0; h < 2; ++h) {
    const int at = 8 * h;
    for (int j = 0; j < 4; ++j) {
      const auto x = hn::BitCast(d32, v[at + j]), y = hn::BitCast(d32, v[at + 4 + j]);
      a[at + 2 * j] = hn::BitCast(d, hn::InterleaveLower(d32, x, y));
      a[at + 2 * j + 1] = hn::BitCast(d, hn::InterleaveUpper(d32, x, y));
    }
  }
  // Eight: sixteen.
  for (int j = 0; j < 8; ++j) {
    const auto x = hn::BitCast(d64, a[j]), y = hn::BitCast(d64, a[8 + j]);
    v[2 * j] = hn::BitCast(d, hn::InterleaveLower(d64, x, y));
    v[2 * j + 1] = hn::BitCast(d, hn::InterleaveUpper(d64, x, y));
  }
}

// The tiles of 16 rows by 16 columns; returns how many rows and columns they covered.
void PlaceQuarterTurnedTiles(const std::uint8_t* HWY_RESTRICT band, std::size_t bandStride,
                             std::size_t rows, std::size_t width, bool columnsReversed,
                             bool rowsReversed, std::size_t firstColumn,
                             std::uint8_t* HWY_RESTRICT out, std::size_t stride,
                             std::size_t* tiledRows, std::size_t* tiledColumns) {
  const hn::Full128<std::uint8_t> d;
  constexpr std::size_t kTile = 16;
  *tiledRows = rows / kTile * kTile;
  *tiledColumns = width / kTile * kTile;
  for (std::size_t r0 = 0; r0 < *tiledRows; r0 += kTile) {
    // The output pixel of the tile's first lane: its rows lie in increasing output columns, read
    // in reverse where the turn reverses them.
    const std::size_t column = rowsReversed ? firstColumn - (r0 + kTile - 1) : firstColumn + r0;
    for (std::size_t x0 = 0; x0 < *tiledColumns; x0 += kTile) {
      hn::Vec<decltype(d)> b[kTile], g[kTile], r[kTile];
      for (std::size_t i = 0; i < kTile; ++i) {
        const std::size_t row = rowsReversed ? r0 + kTile - 1 - i : r0 + i;
        hn::LoadInterleaved3(d, band + row * bandStride + 3 * x0, b[i], g[i], r[i]);
      }
      Transpose16(d, b);
      Transpose16(d, g);
      Transpose16(d, r);
      for (std::size_t i = 0; i < kTile; ++i) {
        const std::size_t x = x0 + i;
        std::uint8_t* to = out + (columnsReversed ? width - 1 - x : x) * stride + 3 * column;
        hn::StoreInterleaved3(b[i], g[i], r[i], d, to);
      }
    }
  }
}

#else

// Without 128-bit vectors every pixel is placed one at a time, by the caller.
void PlaceQuarterTurnedTiles(const std::uint8_t*, std::size_t, std::size_t, std::size_t, bool, bool,
                             std::size_t, std::uint8_t*, std::size_t, std::size_t* tiledRows,
                             std::size_t* tiledColumns) {
  *tiledRows = 0;
  *tiledColumns = 0;
}

#endif

}  // namespace HWY_NAMESPACE
}  // namespace loader
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace loader {

void PlaceQuarterTurned(const std::uint8_t* band, std::size_t bandStride, std::size_t rows,
                        std::size_t width, bool columnsReversed, bool rowsReversed,
                        std::size_t firstColumn, std::uint8_t* out, std::size_t stride) {
  std::size_t tiledRows = 0, tiledColumns = 0;
  RETINEX_VECTOR_DISPATCH(PlaceQuarterTurnedTiles)(band, bandStride, rows, width, columnsReversed,
                                                   rowsReversed, firstColumn, out, stride,
                                                   &tiledRows, &tiledColumns);
  // What the tiles left: the last columns of every row, and the last rows of the tiled columns.
  const auto place = [&](std::size_t x, std::size_t r) {
    std::uint8_t* to = out + (columnsReversed ? width - 1 - x : x) * stride +
                       3 * (rowsReversed ? firstColumn - r : firstColumn + r);
    std::memcpy(to, band + r * bandStride + 3 * x, 3);
  };
  for (std::size_t x = tiledColumns; x < width; ++x) {
    for (std::size_t r = 0; r < rows; ++r) place(x, r);
  }
  for (std::size_t x = 0; x < tiledColumns; ++x) {
    for (std::size_t r = tiledRows; r < rows; ++r) place(x, r);
  }
}

}  // namespace loader
#endif
