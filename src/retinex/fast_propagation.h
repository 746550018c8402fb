#pragma once
// The multi-scale propagation of one channel, arranged to run fast while computing exactly the
// values of the plain passes.
//
// The structure it exploits: at one scale every pass compares a pixel with one at distance |shift|
// in its column (vertical pass) or its row (horizontal pass). Rows whose indices differ by a
// multiple of |shift| therefore only ever meet each other during that scale: the rows fall into
// |shift| independent classes (r, r + |shift|, r + 2|shift|, ...), each a chain in which a row's
// vertical partner is the previous row of the chain. And a row's new estimate after a pair of
// passes (vertical, then horizontal) depends only on its own and the previous chain row's
// estimates before the pair.
//
// So each chain is swept once for several pairs at a time, as a wavefront: row k at pair i right
// after row k + 1 at pair i - 1. The rows in flight stay in the cache, the picture is read from
// memory once per `levels` pairs instead of twice per pair, each new estimate is written straight
// from the old ones (no block copy, no separate comparison and averaging sweeps), and the chains,
// or pieces of long chains, are shared out between the threads. A piece that does not start a
// chain first recomputes, from the estimates as they were before the sweep, the `levels` rows
// above it at the pairs it needs (a halo copied out before any thread writes), so no piece waits
// for another.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "retinex/back_transform_thresholds.h"
#include "retinex/enhancement_steps.h"

namespace retinex::fast {

// One scale of the propagation and how its work is cut.
struct PropagationScale {
  std::int32_t shift = 0;          // signed distance of the comparisons
  std::int32_t classes = 0;        // independent chains of rows: min(|shift|, height)
  std::int32_t piecesPerChain = 1; // each chain is cut into this many pieces
  std::int32_t levelsCap = 1;      // at most this many pairs of passes per sweep
};

struct PropagationPlan {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Floats from one row to the next in the plane, the estimates and every row buffer: the width
  // rounded up to 16, so that rows start on cache lines and the vectors of a row line up with them.
  std::int32_t pitch = 0;
  std::int32_t iteration = 0;  // pairs of passes at each scale; none when 0 or less
  std::vector<PropagationScale> scales;
  std::size_t haloFloats = 0;               // halo storage for every piece of the widest sweep
  // The bytes of those halo rows, for a channel whose results replace its bytes
  // (ChannelTransforms::bytesReplacedByResults).
  std::size_t haloBytes = 0;
  std::size_t scratchFloatsPerThread = 0;   // estimate rows in flight and three rows of scratch
  std::size_t scratchDoublesPerThread = 0;  // plane rows in flight, widened to double
  // Where the plane rows as floats and their differences start in a thread's floats.
  std::size_t planeValuesAt = 0;
  std::size_t differencesAt = 0;
};

// The scales from `startingShift` (shift, -shift/2, shift/4, ... down to 0) and the cut of each for
// `threads` threads. Cuts never change results; they only share out the work.
PropagationPlan PlanPropagation(std::int32_t width, std::int32_t height, std::int32_t iteration,
                                std::int32_t startingShift, int threads);

// Where a channel's propagation starts and ends: the forward transform of its bytes (the table
// value of each byte, copied bit for bit) and the back transform of its results into `outcome`'s
// bytes (width * height, row-major), whose firstFailing must be width * height on entry.
struct ChannelTransforms {
  PixelBuffer buffer;
  int channel = 0;
  const LookupTable* table = nullptr;
  ChannelBytes* outcome = nullptr;
  // The channel's bytes on their own (width * height, row-major), or null. Without a plane array
  // the plane rows are then made from these, a third of the bytes of the buffer's rows.
  const std::uint8_t* separateBytes = nullptr;
  // Receives the channel's final estimates (width * height floats, row-major, the values the plain
  // propagation leaves in its plane) when not null; for checking the propagation value by value.
  float* finalEstimates = nullptr;
  // Whether separateBytes is outcome->bytes itself (and there is no plane array): the last sweep
  // then replaces each row's bytes by its results as it goes, so a piece that recomputes rows of
  // the piece above it (its halo) takes their bytes from a copy made before that sweep.
  bool bytesReplacedByResults = false;
};

// One channel from its bytes to its result bytes, a sweep at a time. The channel's first sweep
// makes the plane rows from the bytes as it goes (and keeps them in `plane` for the sweeps after
// it; with `plane` null, every sweep makes them from the bytes again, which saves 4 bytes a pixel)
// and starts from estimates of 1; its last sweep turns the final estimates into bytes as it goes,
// and records the first value that fails, if any. `plane` and `estimates` hold `height` rows of
// plan.pitch floats, of which the first `width` are the row's. `halos` holds plan.haloFloats
// floats and `haloBytes` plan.haloBytes bytes (used only with bytesReplacedByResults); `scratch`
// and `planeRows` hold plan.scratchFloatsPerThread floats and plan.scratchDoublesPerThread
// doubles for every thread of the arena, indexed by its arena slot.
//
// The steps go in order, each once, each started after the one before has returned, on any
// thread: the state a channel carries from one sweep to the next lives here. A step's work goes
// to the threads of the task arena of the thread that runs it, and the step returns when all of
// it is done. A channel with no sweep at all (no iteration, or a picture one pixel wide or high)
// has one step, which turns estimates of 1 into bytes.
class ChannelPropagation {
 public:
  ChannelPropagation(const PropagationPlan& plan, const ChannelTransforms& transforms, float* plane,
                     float* estimates, float* halos, std::uint8_t* haloBytes, float* scratch,
                     double* planeRows);
  ChannelPropagation(const ChannelPropagation&) = delete;
  ChannelPropagation& operator=(const ChannelPropagation&) = delete;
  ~ChannelPropagation();

  std::size_t Steps() const;
  // Runs step `step` and returns the passes it made (0 for the step of a channel without sweeps).
  std::int64_t RunStep(std::size_t step);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// All the steps of `propagation` in turn on the calling thread, with the threads of its task
// arena; `sweepDone` (may be empty) hears of each sweep's passes once the sweep is done, and may
// stop the channel there by throwing (CancelledError).
void RunAllSteps(ChannelPropagation& propagation,
                 const std::function<void(std::int64_t passes)>& sweepDone);

// All the steps of one channel on the calling thread, with the threads of its task arena.
// `sweepDone` (may be empty) hears of each sweep's passes once the sweep is done, and may stop
// the channel there by throwing (CancelledError).
void PropagateChannel(const PropagationPlan& plan, const ChannelTransforms& transforms,
                      float* plane, float* estimates, float* halos, std::uint8_t* haloBytes,
                      float* scratch, double* planeRows,
                      const std::function<void(std::int64_t passes)>& sweepDone = {});

}  // namespace retinex::fast
