#include "retinex/working_memory_limit.h"

#include <atomic>
#include <cstdint>
#include <limits>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace retinex {
namespace {

std::atomic<std::size_t> g_limit{0};  // 0: the default

}  // namespace

std::size_t DefaultWorkingMemoryLimit() {
#if defined(__unix__) && defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    const auto bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    const std::uint64_t limit = bytes / 4 * 3;
    if (limit < std::numeric_limits<std::size_t>::max()) return static_cast<std::size_t>(limit);
  }
#endif
  return std::numeric_limits<std::size_t>::max();
}

std::size_t WorkingMemoryLimit() {
  const std::size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit != 0) return limit;
  static const std::size_t defaultLimit = DefaultWorkingMemoryLimit();
  return defaultLimit;
}

void SetWorkingMemoryLimit(std::size_t bytes) { g_limit.store(bytes, std::memory_order_relaxed); }

}  // namespace retinex
