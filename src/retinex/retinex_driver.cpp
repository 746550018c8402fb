// Frankle-McCann Retinex over the whole buffer: per-channel logarithmic normalisation through
// lookup tables, the multi-scale propagation of each channel, and the exponential return to bytes.
// The plain engine below is the reference formulation; the fast engine (fast_enhancement.h) gives
// the same bytes.

#include <array>
#include <new>
#include <optional>
#include <string>

#include "image/cimage.h"
#include "base/errors.h"
#include "platform/tick_count.h"
#include "retinex/enhancement_progress.h"
#include "retinex/enhancement_steps.h"
#include "retinex/working_memory_limit.h"
#include "retinex/fast_enhancement.h"

namespace retinex {

std::int32_t Cimage::Frankle_Mccann_Retinex(std::int32_t Iteration) {
  return Frankle_Mccann_Retinex(Iteration, RetinexEngine::Fast);
}

std::int32_t Cimage::Frankle_Mccann_Retinex(std::int32_t Iteration, RetinexEngine engine) {
  return Frankle_Mccann_Retinex(Iteration, engine, EnhancementObserver{});
}

std::int32_t Cimage::Frankle_Mccann_Retinex(std::int32_t Iteration, RetinexEngine engine,
                                            const EnhancementObserver& observer) {
  const bool observed = observer.progress || observer.cancel != nullptr;
  if (engine == RetinexEngine::Fast) {
    const std::uint32_t t0 = platform::GetTickCount();
    fast::Enhance(PixelBuffer{Pointer_, Width_, Height_, Stride_}, Iteration,
                  fast::ThreadCountFor(Width_, Height_), observed ? &observer : nullptr);
    const std::uint32_t t1 = platform::GetTickCount();
    return static_cast<std::int32_t>(t1 - t0);
  }

  const std::uint32_t t0 = platform::GetTickCount();
  EnhancementProgress progress(observed ? &observer : nullptr, Width_, Height_, Iteration);
  progress.Start();

  const PixelBuffer buffer{Pointer_, Width_, Height_, Stride_};
  const std::size_t count = static_cast<std::size_t>(Width_) * static_cast<std::size_t>(Height_);

  // Three planes, and the two estimates of the channel being propagated, from the process's budget
  // (waiting while other enhancements hold it).
  std::optional<WorkingMemoryReservation> reservation;
  std::array<ChannelPlane, 3> planes;
  try {
    reservation.emplace(5 * sizeof(float) * count, observed ? observer.cancel : nullptr);
    for (ChannelPlane& plane : planes) plane.assign(count, 0.0f);
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError("not enough memory for the channel planes of a " +
                           std::to_string(Width_) + "x" + std::to_string(Height_) + " picture (" +
                           std::to_string(3 * count * sizeof(float)) + " bytes)");
  }

  const std::array<std::uint8_t, 3> maxima = ChannelMaxima(buffer);
  // A table entry that does not fit single precision (a channel whose maximum is 1) stops the call
  // here, before any pixel is written.
  std::array<LookupTable, 3> tables;
  for (int c = 0; c < 3; ++c) tables[c] = LogLookupTable(maxima[c], c);

  ForwardTransform(buffer, tables, planes);
  for (int c = 0; c < 3; ++c) RetinexChannel(planes[c], Width_, Height_, Iteration, &progress);
  progress.CheckCancelled();
  BackTransform(planes, buffer);
  progress.Finish();

  const std::uint32_t t1 = platform::GetTickCount();
  // The difference modulo 2^32, read as a signed 32-bit count.
  return static_cast<std::int32_t>(t1 - t0);
}

}  // namespace retinex
