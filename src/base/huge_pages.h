#pragma once
// Transparent huge pages for large blocks of memory: on Linux a 2 MiB page costs one fault where
// 4 KiB pages cost 512, and on a virtual machine each fault is dear.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace retinex {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Offers the whole 2 MiB pages inside [start, start + bytes) to the kernel as huge pages. Advice
// only: a kernel without transparent huge pages ignores or refuses it, both harmless.
inline void AdviseHugePages(void* start, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (at + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t end = (at + bytes) / kHugePageBytes * kHugePageBytes;
  if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

}  // namespace retinex
