#include "retinex/fast_enhancement.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "retinex/back_transform_thresholds.h"
#include "retinex/enhancement_progress.h"
#include "retinex/fast_propagation.h"
#include "retinex/fast_row_kernels.h"
#include "retinex/starting_shift.h"
#include "retinex/working_memory.h"

#include <mutex>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

namespace retinex::fast {
namespace {

// The largest byte of each channel, as ChannelMaxima finds it, with the rows shared out.
std::array<std::uint8_t, 3> ParallelChannelMaxima(const PixelBuffer& buffer) {
  using Maxima = std::array<int, 3>;
  const std::int64_t rowBytes = std::int64_t{buffer.width} * 3;
  const Maxima maxima = tbb::parallel_reduce(
      tbb::blocked_range<std::int64_t>(0, std::max(buffer.height, 0)), Maxima{0, 0, 0},
      [&](const tbb::blocked_range<std::int64_t>& rows, Maxima found) {
        for (std::int64_t y = rows.begin(); y != rows.end(); ++y) {
          const std::uint8_t* row = buffer.Row(y);
          // Sixteen pixels at a time in 48 lanes the compiler can vectorise; lane j holds
          // channel j % 3.
          std::array<std::uint8_t, 48> lanes{};
          std::int64_t i = 0;
          for (; i + 48 <= rowBytes; i += 48) {
            for (int j = 0; j < 48; ++j) lanes[j] = std::max(lanes[j], row[i + j]);
          }
          for (int j = 0; j < 48; ++j) found[j % 3] = std::max<int>(found[j % 3], lanes[j]);
          for (; i < rowBytes; ++i) found[i % 3] = std::max<int>(found[i % 3], row[i]);
        }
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

void WriteBack(const PixelBuffer& buffer, const ChannelBytes (&channels)[3], int threads) {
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
  tbb::task_arena(std::max(threads, 1)).execute([&] {
    tbb::parallel_for(std::int64_t{0}, height, [&](std::int64_t y) {
      const auto rowStart = static_cast<std::size_t>(y * width * 3);
      if (rowStart >= stop) return;
      const std::size_t written = std::min(static_cast<std::size_t>(width * 3), stop - rowStart);
      std::uint8_t* row = buffer.Row(y);
      const auto pixel = static_cast<std::size_t>(y * width);
      const std::size_t wholePixels = written / 3;
      for (std::size_t x = 0; x < wholePixels; ++x) {
        row[3 * x] = blue[pixel + x];
        row[3 * x + 1] = green[pixel + x];
        row[3 * x + 2] = red[pixel + x];
      }
      for (std::size_t j = 3 * wholePixels; j < written; ++j) {
        row[j] = channels[j % 3].bytes[pixel + j / 3];
      }
    });
  });
  if (failingChannel >= 0) {
    const ChannelBytes& failing = channels[failingChannel];
    const auto x = static_cast<std::int64_t>(failing.firstFailing % static_cast<std::size_t>(width));
    const auto y = static_cast<std::int64_t>(failing.firstFailing / static_cast<std::size_t>(width));
    BackTransformByte(failing.failingValue, x, y, failingChannel);  // raises the plain error
    throw std::logic_error("the back transform's thresholds disagree with its exponential");
  }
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
  // while it has work (they hold nothing of the call once it returns). The arenas for the default
  // count and for one thread are made once per calling thread and kept: making one costs as much
  // as enhancing a small picture. They must not be shared between threads that enhance at the
  // same time: each call's per-thread scratch is picked by the slot index in its arena, and a
  // second caller in the same arena takes a slot beyond the call's thread count.
  thread_local tbb::task_arena defaultArena(DefaultThreadCount());
  thread_local tbb::task_arena singleArena(1);  // small pictures
  std::optional<tbb::task_arena> ownArena;
  if (threads != defaultArena.max_concurrency() && threads != 1) ownArena.emplace(threads);
  tbb::task_arena& arena =
      ownArena ? *ownArena : (threads == 1 ? singleArena : defaultArena);
  std::array<std::uint8_t, 3> maxima;
  arena.execute([&] { maxima = ParallelChannelMaxima(buffer); });
  // A table entry that does not fit single precision stops the call here, before any pixel is
  // written, as does a picture too large for a 16-bit starting shift.
  std::array<LookupTable, 3> tables;
  for (int c = 0; c < 3; ++c) tables[c] = LogLookupTable(maxima[c], c);
  const std::int32_t startingShift = StartingShift(std::min(width, height));

  // The working arrays, in one block: one channel's plane and estimates, the bytes of all three
  // channels, the halos, and each thread's rows in flight.
  std::unique_ptr<WorkingMemory> memory;
  PropagationPlan plan;
  WorkingMemoryLayout layout;
  std::size_t planeAt = 0, estimatesAt = 0, bytesAt[3] = {}, halosAt = 0, scratchAt = 0, rowsAt = 0;
  try {
    plan = PlanPropagation(width, height, Iteration, startingShift, threads);
    const std::size_t rows = static_cast<std::size_t>(height) * static_cast<std::size_t>(plan.pitch);
    planeAt = layout.Add<float>(rows);
    estimatesAt = layout.Add<float>(rows);
    for (auto& at : bytesAt) at = layout.Add<std::uint8_t>(count);
    halosAt = layout.Add<float>(plan.haloFloats);
    scratchAt = layout.Add<float>(plan.scratchFloatsPerThread * static_cast<std::size_t>(threads));
    rowsAt = layout.Add<double>(plan.scratchDoublesPerThread * static_cast<std::size_t>(threads));
    memory = std::make_unique<WorkingMemory>(layout.Size());
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryError("not enough memory for the working arrays of the enhancement of a " +
                           std::to_string(width) + "x" + std::to_string(height) + " picture (" +
                           std::to_string(layout.Size()) + " bytes)");
  }
  float* const plane = memory->At<float>(planeAt);
  float* const estimates = memory->At<float>(estimatesAt);
  float* const halos = memory->At<float>(halosAt);
  BackTransformThresholds();  // built once, before any thread needs it

  ChannelBytes channels[3];
  for (int c = 0; c < 3; ++c) {
    channels[c].bytes = memory->At<std::uint8_t>(bytesAt[c]);
    channels[c].firstFailing = count;
  }
  arena.execute([&] {
    for (int c = 0; c < 3; ++c) {
      const ChannelTransforms transforms{buffer, c, &tables[c], &channels[c]};
      PropagateChannel(plan, transforms, plane, estimates, halos, memory->At<float>(scratchAt),
                       memory->At<double>(rowsAt), observer != nullptr ? &progress : nullptr);
    }
  });
  progress.CheckCancelled();
  WriteBack(buffer, channels, threads);
  progress.Finish();
}

}  // namespace retinex::fast
