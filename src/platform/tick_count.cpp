#include "platform/tick_count.h"

#include <atomic>
#include <chrono>

namespace platform {
namespace {

std::uint32_t SteadyClockTicks() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Keeping the low 32 bits is the wrap of a 32-bit millisecond counter.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms) & 0xFFFFFFFFu);
}

std::atomic<TickSource> g_source{&SteadyClockTicks};

}  // namespace

std::uint32_t GetTickCount() { return g_source.load(std::memory_order_acquire)(); }

void SetTickSource(TickSource source) {
  g_source.store(source != nullptr ? source : &SteadyClockTicks, std::memory_order_release);
}

}  // namespace platform
