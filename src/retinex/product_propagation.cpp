// The multi-scale ratio-product-reset-average propagation of one channel, written plainly: it is
// the reference that defines the result bit for bit.
//
// Every array value is single precision; each formula is evaluated in double precision on the
// stored values and rounded to single precision once, when it is stored.

#include <cstring>
#include <new>
#include <string>

#include "image/cimage.h"
#include "base/errors.h"
#include "retinex/enhancement_progress.h"
#include "retinex/starting_shift.h"

namespace retinex {

void Cimage::RetinexChannel(ChannelPlane& plane, std::int32_t Width, std::int32_t Height,
                            std::int32_t Iteration, EnhancementProgress* progress) {
  std::int32_t shift = StartingShift(Width < Height ? Width : Height);

  const std::size_t count = static_cast<std::size_t>(Width < 0 ? 0 : Width) *
                            static_cast<std::size_t>(Height < 0 ? 0 : Height);
  ChannelPlane OP;
  ChannelPlane NP;
  try {
    OP.assign(count, 1.0f);
    NP.resize(count);
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError("not enough memory for the working arrays of a " +
                           std::to_string(Width) + "x" + std::to_string(Height) + " channel (" +
                           std::to_string(2 * count * sizeof(float)) + " bytes)");
  }

  while (shift != 0) {
    for (std::int32_t i = 0; i < Iteration; ++i) {
      ProductUpdate(plane, OP, NP, 0, shift, Width, Height);  // vertical pass
      if (progress != nullptr) progress->PassesDone(1);
      ProductUpdate(plane, OP, NP, shift, 0, Width, Height);  // horizontal pass
      if (progress != nullptr) progress->PassesDone(1);
    }
    shift = -(shift / 2);  // C++ integer division truncates toward zero
  }
  if (count != 0) std::memcpy(plane.data(), OP.data(), count * sizeof(float));
}

void Cimage::ProductUpdate(const ChannelPlane& plane, ChannelPlane& OP, ChannelPlane& NP,
                           std::int32_t dx, std::int32_t dy, std::int32_t Width,
                           std::int32_t Height) {
  const std::size_t count = static_cast<std::size_t>(Width) * static_cast<std::size_t>(Height);
  std::memcpy(NP.data(), OP.data(), count * sizeof(float));

  // The pixels whose partner (x - dx, y - dy) lies inside the picture.
  std::int64_t yFirst, yLast, xFirst, xLast;
  if (dx + dy > 0) {
    yFirst = dy, yLast = std::int64_t{Height} - 1;
    xFirst = dx, xLast = std::int64_t{Width} - 1;
  } else {
    yFirst = 0, yLast = std::int64_t{Height} - 1 + dy;
    xFirst = 0, xLast = std::int64_t{Width} - 1 + dx;
  }
  const float* R = plane.data();
  for (std::int64_t y = yFirst; y <= yLast; ++y) {
    for (std::int64_t x = xFirst; x <= xLast; ++x) {
      const std::int64_t q = y * Width + x;
      const std::int64_t p = (y - dy) * Width + (x - dx);
      // Ratio and product, then the reset at 1 (NaN fails the test and passes unchanged).
      double t = (static_cast<double>(OP[p]) + static_cast<double>(R[q])) - static_cast<double>(R[p]);
      if (t > 1.0) t = 1.0;
      NP[q] = static_cast<float>(t);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    OP[i] = static_cast<float>((static_cast<double>(NP[i]) + static_cast<double>(OP[i])) * 0.5);
  }
}

}  // namespace retinex
