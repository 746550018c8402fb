#include "retinex/fast_enhancement.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "base/processor_affinity.h"
#include "retinex/back_transform_thresholds.h"
#include "retinex/enhancement_progress.h"
#include "retinex/fast_propagation.h"
#include "retinex/fast_row_kernels.h"
#include "retinex/prepare_engine.h"
#include "retinex/starting_shift.h"
#include "retinex/working_memory.h"
#include "retinex/working_memory_limit.h"

#include <mutex>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/collaborative_call_once.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <tbb/task_scheduler_observer.h>

#include <sched.h>

namespace retinex::fast {
namespace {

// The largest byte of each channel, as ChannelMaxima finds it, with the rows shared out.
std::array<std::uint8_t, 3> ParallelChannelMaxima(const PixelBuffer& buffer) {
  using Maxima = std::array<int, 3>;
  const Maxima maxima = tbb::parallel_reduce(
      tbb::blocked_range<std::int64_t>(0, std::max(buffer.height, 0)), Maxima{0, 0, 0},
      [&](const tbb::blocked_range<std::int64_t>& rows, Maxima found) {
        std::uint8_t maxima[3] = {static_cast<std::uint8_t>(found[0]), static_cast<std::uint8_t>(found[1]),
                                  static_cast<std::uint8_t>(found[2])};
        for (std::int64_t y = rows.begin(); y != rows.end(); ++y) {
          FoldChannelMaxima(buffer.Row(y), static_cast<std::size_t>(std::max(buffer.width, 0)), maxima);
        }
        found = {maxima[0], maxima[1], maxima[2]};
        return found;
      },
      [](const Maxima& a, const Maxima& b) {
        return Maxima{std::max(a[0], b[0]), std::max(a[1], b[1]), std::max(a[2], b[2])};
      });
  return {static_cast<std::uint8_t>(maxima[0]), static_cast<std::uint8_t>(maxima[1]),
          static_cast<std::uint8_t>(maxima[2])};
}

}  // namespace

int DefaultThreadCount() { return tbb::info::default_concurrency(); }

int ThreadCountFor(std::int32_t width, std::int32_t height) {
  const std::int64_t pixels = std::int64_t{std::max(width, 0)} * std::max(height, 0);
  return static_cast<int>(std::clamp<std::int64_t>(pixels / 32768, 1, DefaultThreadCount()));
}

void EstimatesToBytes(const float* estimates, std::int32_t width, std::int32_t height,
                      std::int32_t pitch, std::uint8_t* bytes, ChannelBytes& outcome) {
  const ByteThresholds& thresholds = BackTransformThresholds();
  std::mutex failure;
  tbb::parallel_for(std::int64_t{0}, std::int64_t{std::max(height, 0)}, [&](std::int64_t y) {
    const float* row = estimates + y * pitch;
    const auto length = static_cast<std::size_t>(std::max(width, 0));
    const std::size_t start = static_cast<std::size_t>(y) * length;
    const std::size_t failing = BytesOfEstimates(row, length, bytes + start, thresholds);
    if (failing < length) {
      const std::lock_guard<std::mutex> lock(failure);
      if (start + failing < outcome.firstFailing) {
        outcome.firstFailing = start + failing;
        outcome.failingValue = row[failing];
      }
    }
  });
}

namespace {

// WriteBack's work, with the rows shared among the threads of the calling task arena.
void WriteBackInArena(const PixelBuffer& buffer, const ChannelBytes (&channels)[3]) {
  const std::int64_t width = std::max(buffer.width, 0);
  const std::int64_t height = std::max(buffer.height, 0);
  const auto count = static_cast<std::size_t>(width * height);
  // The first failing byte position, pixel by pixel and blue, green, red within a pixel.
  std::size_t stop = 3 * count;
  int failingChannel = -1;
  for (int c = 0; c < 3; ++c) {
    if (channels[c].firstFailing < count && 3 * channels[c].firstFailing + c < stop) {
      stop = 3 * channels[c].firstFailing + c;
      failingChannel = c;
    }
  }
  const std::uint8_t* blue = channels[0].bytes;
  const std::uint8_t* green = channels[1].bytes;
  const std::uint8_t* red = channels[2].bytes;
  tbb::parallel_for(std::int64_t{0}, height, [&](std::int64_t y) {
    const auto rowStart = static_cast<std::size_t>(y * width * 3);
    if (rowStart >= stop) return;
    const std::size_t written = std::min(static_cast<std::size_t>(width * 3), stop - rowStart);
    std::uint8_t* row = buffer.Row(y);
    const auto pixel = static_cast<std::size_t>(y * width);
    const std::size_t wholePixels = written / 3;
    InterleaveChannels(row, blue + pixel, green + pixel, red + pixel, wholePixels);
    for (std::size_t j = 3 * wholePixels; j < written; ++j) {
      row[j] = channels[j % 3].bytes[pixel + j / 3];
    }
  });
  if (failingChannel >= 0) {
    const ChannelBytes& failing = channels[failingChannel];
    const auto x = static_cast<std::int64_t>(failing.firstFailing % static_cast<std::size_t>(width));
    const auto y = static_cast<std::int64_t>(failing.firstFailing / static_cast<std::size_t>(width));
    BackTransformByte(failing.failingValue, x, y, failingChannel);  // raises the plain error
    throw std::logic_error("the back transform's thresholds disagree with its exponential");
  }
}

// Task arenas kept for the next call. Making an arena and having the worker threads join it for the
// first time costs as much as enhancing a small picture, so the arenas of the common thread counts
// (the default and one) are kept once made. A call borrows one for its whole duration: two calls
// running at the same time never share an arena (each call's per-thread scratch is picked by the
// slot index in its arena, and a second caller in the same arena would take a slot beyond the
// call's thread count). Any thread may borrow any kept arena, so the one PrepareEngine readies on
// one thread serves the first enhancement on another.
class ArenaPool {
 public:
  // An arena of `threads` slots (at most one of them for the calling thread), returned to the pool
  // when the lease ends if it is one of the kept sizes.
  class Lease {
   public:
    Lease(ArenaPool& pool, int threads) : pool_(pool), arena_(pool.Take(threads)) {}
    ~Lease() { pool_.Give(std::move(arena_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    tbb::task_arena& operator*() const { return *arena_; }
    tbb::task_arena* operator->() const { return arena_.get(); }

   private:
    ArenaPool& pool_;
    std::unique_ptr<tbb::task_arena> arena_;
  };

  static ArenaPool& Instance() {
    // Never destroyed: the arenas outlive every thread that may still return one at exit.
    static ArenaPool* const pool = new ArenaPool;
    return *pool;
  }

 private:
  bool Kept(int threads) const { return threads == 1 || threads == DefaultThreadCount(); }

  std::unique_ptr<tbb::task_arena> Take(int threads) {
    if (Kept(threads)) {
      const std::lock_guard<std::mutex> lock(mutex_);
      auto& free = threads == 1 ? single_ : full_;
      if (!free.empty()) {
        std::unique_ptr<tbb::task_arena> arena = std::move(free.back());
        free.pop_back();
        return arena;
      }
    }
    auto arena = std::make_unique<tbb::task_arena>(threads);
    arena->initialize();
    return arena;
  }

  void Give(std::unique_ptr<tbb::task_arena> arena) noexcept {
    const int threads = arena->max_concurrency();
    if (!Kept(threads)) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    try {
      (threads == 1 ? single_ : full_).push_back(std::move(arena));
    } catch (const std::bad_alloc&) {
      // Not kept, then: the next call makes a new one.
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<tbb::task_arena>> single_;
  std::vector<std::unique_ptr<tbb::task_arena>> full_;
};

// One channel propagated by `threads` threads, with its estimates in one of the two channel-sized
// arrays of the working block and its plane in the other (or in none: the plane rows are then made
// from the bytes in every sweep). A wave is the channels propagated side by side, each in a lane
// of its own (its halos and rows in flight).
struct ChannelLane {
  int channel = 0;
  int threads = 1;
  int estimates = 0;
  int plane = 1;
};
using ChannelWave = std::vector<ChannelLane>;

struct ChannelWaves {
  std::vector<ChannelWave> waves;
  // Whether the last wave, a single channel, is taken up by the threads of the wave before it as
  // each finishes its lane: it starts in the estimates array of the lane that finishes first (its
  // own `estimates` is then not used), with its bytes in its own result bytes, which its last sweep
  // replaces as it goes.
  bool lastJoinsEarly = false;
  int Lanes() const {
    std::size_t most = 1;
    for (const ChannelWave& wave : waves) most = std::max(most, wave.size());
    return static_cast<int>(most);
  }
};

// How the channels share the threads. With two threads, blue and green are propagated side by
// side, one thread each, and then red with both: measured on the 597x388 picture, a channel cut
// between two threads runs only about 1.6 times as fast as on one, while two channels side by side
// each run as fast as one alone. The two side by side have no room for planes (the working memory
// stays at two channel-sized arrays) and make their plane rows from the bytes in each sweep; so
// does red (the plane rows made from a byte a pixel cost less than reading a plane of four, and its
// first sweep has no plane to fill). Red starts as soon as either of the others is done, in the
// array it leaves: the two processors of a virtual machine often run at different speeds for a
// while, and the thread done first then starts red alone instead of waiting (measured: one of the
// two lanes 20-30 % slower in about half the runs). Any other count propagates the channels one
// after another, each with every thread.
ChannelWaves WavesFor(int threads) {
  if (threads == 2) {
    ChannelWaves waves{{{{0, 1, 0, -1}, {1, 1, 1, -1}}, {{2, 2, 0, -1}}}};
    waves.lastJoinsEarly = true;
    return waves;
  }
  return {{{{0, threads, 0, 1}}, {{1, threads, 0, 1}}, {{2, threads, 0, 1}}}};
}

// Where a lane's halos and rows in flight lie in the working block, and its plan for each thread
// count it runs with.
struct LaneMemory {
  std::map<int, PropagationPlan> plans;
  std::size_t haloFloats = 0, haloBytes = 0, scratchFloats = 0, rowDoubles = 0;
  std::size_t halosAt = 0, haloBytesAt = 0, scratchAt = 0, rowsAt = 0;
};

// Where everything of one call lies in its working block: two arrays of a channel's size (a plane
// and estimates, or the estimates of two channels propagated side by side), the bytes of all three
// channels, and each lane's halos and rows in flight.
struct EnhancementLayout {
  ChannelWaves waves;
  std::vector<LaneMemory> lanes;
  std::size_t arraysAt[2] = {};
  std::size_t bytesAt[3] = {};
  // A channel propagated without a plane has its bytes separated from the buffer first, here
  // (width * height); for the others, kNone.
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t separateAt[3] = {kNone, kNone, kNone};
  // Whether a channel's separated bytes are its result bytes while it is cut into pieces.
  bool bytesReplacedByResults[3] = {};
  std::size_t size = 0;
};

EnhancementLayout LayOut(std::int32_t width, std::int32_t height, std::int32_t Iteration,
                         std::int32_t startingShift, int threads) {
  EnhancementLayout layout;
  layout.waves = WavesFor(threads);
  layout.lanes.resize(static_cast<std::size_t>(layout.waves.Lanes()));
  for (const ChannelWave& wave : layout.waves.waves) {
    for (std::size_t l = 0; l < wave.size(); ++l) {
      LaneMemory& lane = layout.lanes[l];
      const int laneThreads = wave[l].threads;
      if (lane.plans.count(laneThreads) == 0) {
        lane.plans.emplace(laneThreads,
                           PlanPropagation(width, height, Iteration, startingShift, laneThreads));
      }
      const PropagationPlan& plan = lane.plans.at(laneThreads);
      lane.haloFloats = std::max(lane.haloFloats, plan.haloFloats);
      if (wave[l].plane < 0) lane.haloBytes = std::max(lane.haloBytes, plan.haloBytes);
    }
  }
  // The plans of one lane share its rows in flight, thread by thread: a channel joined early runs
  // in the lane of the first wave while that lane's own channel may still be running on slot 0, so
  // every plan of a lane takes the same share per thread (the largest), and slot 1 begins after it.
  for (LaneMemory& lane : layout.lanes) {
    std::size_t floats = 0, doubles = 0;
    int mostThreads = 1;
    for (const auto& [laneThreads, plan] : lane.plans) {
      floats = std::max(floats, plan.scratchFloatsPerThread);
      doubles = std::max(doubles, plan.scratchDoublesPerThread);
      mostThreads = std::max(mostThreads, laneThreads);
    }
    for (auto& [laneThreads, plan] : lane.plans) {
      plan.scratchFloatsPerThread = floats;
      plan.scratchDoublesPerThread = doubles;
    }
    lane.scratchFloats = floats * static_cast<std::size_t>(mostThreads);
    lane.rowDoubles = doubles * static_cast<std::size_t>(mostThreads);
  }
  WorkingMemoryLayout block;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const auto pitch = static_cast<std::size_t>(layout.lanes[0].plans.begin()->second.pitch);
  for (auto& at : layout.arraysAt) at = block.Add<float>(static_cast<std::size_t>(height) * pitch);
  for (auto& at : layout.bytesAt) at = block.Add<std::uint8_t>(count);
  // The separated bytes of a channel propagated without a plane go into its own result bytes: its
  // sweeps read a row's bytes once, when the row enters the sweep, and the last sweep writes the
  // row's result bytes after that, so no byte is read after it is replaced. A channel cut into
  // pieces also reads the bytes of rows above each piece for its halo, which another piece may
  // have replaced: it copies them before its last sweep (its lane keeps room for that).
  for (const ChannelWave& wave : layout.waves.waves) {
    for (const ChannelLane& lane : wave) {
      if (lane.plane >= 0) continue;
      layout.separateAt[lane.channel] = layout.bytesAt[lane.channel];
      layout.bytesReplacedByResults[lane.channel] = lane.threads > 1;
    }
  }
  for (LaneMemory& lane : layout.lanes) {
    lane.halosAt = block.Add<float>(lane.haloFloats);
    lane.haloBytesAt = block.Add<std::uint8_t>(lane.haloBytes);
    lane.scratchAt = block.Add<float>(lane.scratchFloats);
    lane.rowsAt = block.Add<double>(lane.rowDoubles);
  }
  layout.size = block.Size();
  return layout;
}

// Stops a lane when the lane on the calling thread has failed.
struct LaneStopped {};

// Runs the lanes of `wave` at once, and then the channel of the wave after it, joined early
// (ChannelWaves::lastJoinsEarly). The first lane runs on the calling thread, each other one on a
// thread of `arena`, every lane in an arena of its own (its rows in flight are picked by the slot
// index there). Each thread, once its lane is done, takes up the joined channel in `arena`: the
// first to come makes it (`makeJoined`, given the estimates array its lane leaves) and starts its
// sweeps; one that comes later joins the sweep then running and takes the later ones with it.
// Progress is reported on the calling thread only: after each sweep of the first lane, for all
// the lanes as if they kept pace with it (every channel makes the same passes), then after each
// sweep of the joined channel in turn (those done before the calling thread came are reported
// when it comes), so the reports are the same in every run. A cancellation seen by any thread
// stops its work; an error anywhere stops the others at their next sweep and reaches the caller
// once every thread has stopped.
void RunSideBySide(
    tbb::task_arena& arena, const ChannelWave& wave, EnhancementProgress& progress, bool observed,
    const std::function<void(std::size_t lane, const std::function<void(std::int64_t)>& sweepDone)>& runLane,
    const std::function<std::unique_ptr<ChannelPropagation>(int estimates)>& makeJoined) {
  const auto lanes = static_cast<std::int64_t>(wave.size());
  std::atomic<bool> stop{false};
  // Every lane's arena is leased here, all at once: a lane that starts late then cannot make the
  // pool grow in one call and not in another (the pool keeps what it once had to make).
  std::vector<std::unique_ptr<ArenaPool::Lease>> laneArenas;
  laneArenas.reserve(wave.size());
  for (const auto& lane : wave) {
    laneArenas.push_back(std::make_unique<ArenaPool::Lease>(ArenaPool::Instance(), lane.threads));
  }
  std::once_flag made;
  std::unique_ptr<ChannelPropagation> joined;
  std::unique_ptr<tbb::collaborative_once_flag[]> stepOnce;
  std::vector<std::int64_t> stepPasses;
  // Takes up the joined channel after lane `l`; `afterStep` runs after each step and returns
  // whether to go on. Each step runs once, on whichever thread comes to it first, with the other
  // helping when it comes meanwhile.
  const auto join = [&](std::size_t l, const std::function<bool(std::size_t step)>& afterStep) {
    std::call_once(made, [&] {
      std::unique_ptr<ChannelPropagation> propagation = makeJoined(wave[l].estimates);
      stepOnce = std::make_unique<tbb::collaborative_once_flag[]>(propagation->Steps());
      stepPasses.assign(propagation->Steps(), 0);
      joined = std::move(propagation);
    });
    for (std::size_t step = 0; step < joined->Steps(); ++step) {
      tbb::collaborative_call_once(stepOnce[step], [&] { stepPasses[step] = joined->RunStep(step); });
      if (!afterStep(step)) return;
    }
  };
  // A thread that takes a lane on the calling thread's processor moves off it: on a virtual
  // machine whose scheduler packs threads onto few processors the two lanes were seen sharing one
  // processor for a whole call (each at half speed) while the other stood idle.
  const int callerCpu = ::sched_getcpu();
  arena.execute([&] {
    tbb::task_group group;
    for (std::size_t l = 1; l < wave.size(); ++l) {
      group.run([&, l] {
        if (stop.load()) return;
        if (callerCpu >= 0 && ::sched_getcpu() == callerCpu) MoveOffProcessor(callerCpu);
        (*laneArenas[l])->execute([&] {
          runLane(l, [&](std::int64_t) {
            if (stop.load()) throw LaneStopped{};
            progress.CheckCancelled();
          });
        });
        join(l, [&](std::size_t) {
          if (stop.load()) return false;
          progress.CheckCancelled();
          return true;
        });
      });
    }
    try {
      (*laneArenas[0])->execute([&] {
        runLane(0, [&](std::int64_t passes) {
          if (observed) progress.PassesDone(passes * lanes);
          progress.CheckCancelled();
        });
      });
      join(0, [&](std::size_t step) {
        if (observed && stepPasses[step] > 0) progress.PassesDone(stepPasses[step]);
        progress.CheckCancelled();
        return true;
      });
    } catch (...) {
      stop = true;
      try {
        group.wait();
      } catch (...) {
        // The first error is the one reported.
      }
      throw;
    }
    group.wait();
  });
}

}  // namespace

void WriteBack(const PixelBuffer& buffer, const ChannelBytes (&channels)[3], int threads) {
  tbb::task_arena(std::max(threads, 1)).execute([&] { WriteBackInArena(buffer, channels); });
}

void Enhance(const PixelBuffer& buffer, std::int32_t Iteration, int threads,
             const EnhancementObserver* observer) {
  threads = std::clamp(threads, 1, 1024);
  const std::int32_t width = std::max(buffer.width, 0);
  const std::int32_t height = std::max(buffer.height, 0);
  EnhancementProgress progress(observer, width, height, Iteration);
  progress.Start();
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

  // The threads of this call: an arena of `threads` slots, which the process's worker threads join
  // while it has work (they hold nothing of the call once it returns).
  const ArenaPool::Lease arena(ArenaPool::Instance(), threads);
  std::array<std::uint8_t, 3> maxima;
  arena->execute([&] { maxima = ParallelChannelMaxima(buffer); });
  // A table entry that does not fit single precision stops the call here, before any pixel is
  // written, as does a picture too large for a 16-bit starting shift.
  std::array<LookupTable, 3> tables;
  for (int c = 0; c < 3; ++c) tables[c] = LogLookupTable(maxima[c], c);
  const std::int32_t startingShift = StartingShift(std::min(width, height));

  // The working arrays, in one block (see EnhancementLayout).
  std::unique_ptr<WorkingMemory> memory;
  EnhancementLayout layout;
  try {
    layout = LayOut(width, height, Iteration, startingShift, threads);
    memory = std::make_unique<WorkingMemory>(layout.size,
                                             observer != nullptr ? observer->cancel : nullptr);
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError("not enough memory for the working arrays of the enhancement of a " +
                           std::to_string(width) + "x" + std::to_string(height) + " picture (" +
                           std::to_string(layout.size) + " bytes)");
  }
  const ChannelWaves& waves = layout.waves;
  const std::vector<LaneMemory>& lanes = layout.lanes;
  const std::size_t(&arraysAt)[2] = layout.arraysAt;
  const std::size_t(&bytesAt)[3] = layout.bytesAt;

  ChannelBytes channels[3];
  for (int c = 0; c < 3; ++c) {
    channels[c].bytes = memory->At<std::uint8_t>(bytesAt[c]);
    channels[c].firstFailing = count;
  }
  // What each channel starts from and ends in (kept here: a propagation refers to it).
  ChannelTransforms transforms[3];
  for (int c = 0; c < 3; ++c) {
    const std::size_t separateAt = layout.separateAt[c];
    transforms[c] = ChannelTransforms{
        buffer, c, &tables[c], &channels[c],
        separateAt == EnhancementLayout::kNone ? nullptr : memory->At<std::uint8_t>(separateAt)};
    transforms[c].bytesReplacedByResults = layout.bytesReplacedByResults[c];
  }
  // The propagation of one lane of a wave, its estimates in array `estimates`.
  const auto makePropagation = [&](const ChannelLane& work, std::size_t l, int estimates) {
    const LaneMemory& lane = lanes[l];
    float* const plane = work.plane < 0 ? nullptr : memory->At<float>(arraysAt[work.plane]);
    return std::make_unique<ChannelPropagation>(
        lane.plans.at(work.threads), transforms[work.channel], plane,
        memory->At<float>(arraysAt[estimates]), memory->At<float>(lane.halosAt),
        memory->At<std::uint8_t>(lane.haloBytesAt), memory->At<float>(lane.scratchAt),
        memory->At<double>(lane.rowsAt));
  };
  // Runs one lane of a wave with the threads of the calling task arena.
  const auto propagate = [&](const ChannelLane& work, std::size_t l,
                             const std::function<void(std::int64_t)>& sweepDone) {
    RunAllSteps(*makePropagation(work, l, work.estimates), sweepDone);
  };
  // The bytes of these channels propagated without a plane, separated from the buffer (which
  // stays as it is until the end) where the layout put them.
  const auto separateBytesOf = [&](const std::vector<int>& channelsOfWave) {
    std::uint8_t* separate[3] = {};
    bool separating = false;
    for (const int c : channelsOfWave) {
      if (layout.separateAt[c] == EnhancementLayout::kNone) continue;
      separate[c] = memory->At<std::uint8_t>(layout.separateAt[c]);
      separating = true;
    }
    if (!separating) return;
    arena->execute([&] {
      tbb::parallel_for(std::int64_t{0}, std::int64_t{height}, [&](std::int64_t y) {
        const auto at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        const auto offset = [&](int c) { return separate[c] == nullptr ? nullptr : separate[c] + at; };
        SeparateChannels(buffer.Row(y), static_cast<std::size_t>(width), offset(0), offset(1),
                         offset(2));
      });
    });
  };
  const auto channelsOf = [](const ChannelWave& wave) {
    std::vector<int> of;
    for (const ChannelLane& lane : wave) of.push_back(lane.channel);
    return of;
  };
  for (std::size_t w = 0; w < waves.waves.size(); ++w) {
    const ChannelWave& wave = waves.waves[w];
    if (wave.size() == 1) {
      separateBytesOf(channelsOf(wave));
      arena->execute([&] {
        propagate(wave[0], 0, [&](std::int64_t passes) {
          if (observer != nullptr) progress.PassesDone(passes);
        });
      });
      continue;
    }
    if (!waves.lastJoinsEarly || w + 2 != waves.waves.size()) {
      throw std::logic_error("channels side by side must be followed by one joined early");
    }
    // The channels side by side and the one joined early after them, their bytes separated
    // together.
    const ChannelLane& joined = waves.waves[w + 1].front();
    std::vector<int> all = channelsOf(wave);
    all.push_back(joined.channel);
    separateBytesOf(all);
    RunSideBySide(
        *arena, wave, progress, observer != nullptr,
        [&](std::size_t l, const std::function<void(std::int64_t)>& sweepDone) {
          propagate(wave[l], l, sweepDone);
        },
        [&](int estimates) { return makePropagation(joined, 0, estimates); });
    break;
  }
  progress.CheckCancelled();
  arena->execute([&] { WriteBackInArena(buffer, channels); });
  progress.Finish();
}

}  // namespace retinex::fast

namespace retinex {

namespace {

// The working block PrepareEngine maps and keeps: enough for a picture of about a megapixel.
constexpr std::size_t kPreparedBlockBytes = std::size_t{16} << 20;

}  // namespace

bool EngineWarmUpPays(std::int32_t width, std::int32_t height, std::int32_t Iteration) {
  if (width <= 0 || height <= 0 || Iteration <= 0) return true;
  const std::int32_t smaller = std::min(width, height);
  if (smaller > 65535) return true;  // refused by the enhancement; nothing to save
  const int threads = std::clamp(fast::ThreadCountFor(width, height), 1, 1024);
  return fast::LayOut(width, height, Iteration, StartingShift(smaller), threads).size <=
         kPreparedBlockBytes;
}

void PrepareWorkingMemory(std::int32_t width, std::int32_t height, std::int32_t Iteration) {
  if (width <= 0 || height <= 0) return;
  try {
    const std::int32_t smaller = std::min(width, height);
    if (smaller > 65535) return;  // the enhancement refuses it before it asks for memory
    const int threads = std::clamp(fast::ThreadCountFor(width, height), 1, 1024);
    const std::size_t size =
        fast::LayOut(width, height, Iteration, StartingShift(smaller), threads).size;
    // A block only counts for the next call if it can be kept: no use mapping one the budget
    // would give back at once.
    if (size > MostKeptWorkingMemory()) return;
    const fast::WorkingMemory block(size, nullptr);
  } catch (...) {
    // Only a head start is lost: the enhancement asks for its memory itself.
  }
}

namespace {

// Some systems (seen on a virtual machine whose scheduler packs tasks onto few processors) start a
// new thread on the processor of the thread that made it and leave it there for 10-20 ms, sharing
// that processor while another is idle. While it watches, a worker thread that enters the arena on
// the processor of the thread that prepares the engine moves off that processor.
//
// It stays registered with the arena for the life of the program and only stops watching: a
// worker that entered the arena keeps a reference to the observer until it leaves the arena, and
// an observer unregistered before that is freed only then, which a program that ends meanwhile
// never sees (a leak at exit).
class WorkersOffCallersProcessor final : public tbb::task_scheduler_observer {
 public:
  explicit WorkersOffCallersProcessor(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {
    observe(true);
  }

  void Watch(int callerCpu) {
    callerCpu_.store(callerCpu);
    watching_.store(true);
  }
  void Stop() { watching_.store(false); }

  void on_scheduler_entry(bool isWorker) override {
    if (isWorker && watching_.load()) MoveOffProcessor(callerCpu_.load());
  }

 private:
  std::atomic<int> callerCpu_{-1};
  std::atomic<bool> watching_{false};
};

}  // namespace

void PrepareEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A block with its pages mapped, kept for the first enhancement: enough for a picture of about
    // a megapixel, whose first call then pays no page faults either.
    { const fast::WorkingMemory block(kPreparedBlockBytes, nullptr); }
    // Pictures with a wide range in every channel, two repetitions each (so that sweeps of several
    // levels run): one of 640x400 with every core, then a small one with one thread. This makes and
    // keeps the arenas of both kinds, starts the worker threads, picks the vector kernels for the
    // processor and runs the paths of the engine (with two cores: the channels side by side, and
    // one cut into bands with halos), in the kept block, so that the first enhancement of a program
    // finds code, block and threads as a later one does (measured: with only the small picture the
    // first call was about 10 % slower than the next).
    const auto enhance = [](std::int32_t width, std::int32_t height, int threads) {
      const std::int32_t stride = 3 * width;
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(16 + (i * 37) % 233);
      fast::Enhance(PixelBuffer{bytes.data(), width, height, stride}, 2, threads);
    };
    {
      // The arena the warm-up below takes from the pool, watched while its workers first enter.
      // Never destroyed (see WorkersOffCallersProcessor), like the pool that keeps the arena.
      std::optional<fast::ArenaPool::Lease> lease(std::in_place, fast::ArenaPool::Instance(),
                                                  fast::DefaultThreadCount());
      static WorkersOffCallersProcessor* const spread = new WorkersOffCallersProcessor(**lease);
      lease.reset();
      spread->Watch(::sched_getcpu());
      const struct StopWatching {
        ~StopWatching() { spread->Stop(); }
      } stopWatching;
      enhance(640, 400, fast::DefaultThreadCount());
    }
    enhance(160, 120, 1);
  });
}

}  // namespace retinex
