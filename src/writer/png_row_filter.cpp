// Compiled once per instruction set by Highway's foreach_target and chosen at run time.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again once per instruction set, so the name must be the path
// this file is included by.
#define HWY_TARGET_INCLUDE "writer/png_row_filter.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep

#include "base/vector_dispatch.h"
#include "hwy/highway.h"

#include "writer/png_row_filter.h"

HWY_BEFORE_NAMESPACE();
namespace writer {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void FilterUpFromBgrImpl(const std::uint8_t* HWY_RESTRICT row, const std::uint8_t* above,
                         std::size_t width, std::uint8_t* HWY_RESTRICT out) {
  const hn::ScalableTag<std::uint8_t> d;
  const std::size_t lanes = hn::Lanes(d);
  out[0] = 2;
  std::uint8_t* filtered = out + 1;
  std::size_t x = 0;
  // Guards the subtraction below, which would wrap around for a width under one vector: with 16
  // lanes and width 5, every pixel goes to the scalar loop.
  if (width >= lanes) {
    for (; x <= width - lanes; x += lanes) {
      hn::Vec<decltype(d)> b, g, r;
      hn::LoadInterleaved3(d, row + 3 * x, b, g, r);
      if (above != nullptr) {
        hn::Vec<decltype(d)> aboveB, aboveG, aboveR;
        hn::LoadInterleaved3(d, above + 3 * x, aboveB, aboveG, aboveR);
        b = hn::Sub(b, aboveB);  // wraps modulo 256, as the filter's bytes do
        g = hn::Sub(g, aboveG);
        r = hn::Sub(r, aboveR);
      }
      // Storing red, green, blue from vectors loaded as blue, green, red swaps each pixel into
      // PNG's byte order.
      hn::StoreInterleaved3(r, g, b, d, filtered + 3 * x);
    }
  }
  // The pixels left after the last whole vector; `2 - c` reads red first, so c = 0 takes byte 2 of
  // the pixel.
  for (; x < width; ++x) {
    for (int c = 0; c < 3; ++c) {
      const std::uint8_t value = row[3 * x + 2 - c];
      filtered[3 * x + c] =
          static_cast<std::uint8_t>(value - (above != nullptr ? above[3 * x + 2 - c] : 0));
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace writer
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace writer {

void FilterUpFromBgr(const std::uint8_t* row, const std::uint8_t* above, std::size_t width,
                     std::uint8_t* out) {
  // Calls the compiled version chosen for the running processor.
  RETINEX_VECTOR_DISPATCH(FilterUpFromBgrImpl)(row, above, width, out);
}

}  // namespace writer
#endif
