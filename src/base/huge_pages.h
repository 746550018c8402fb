#pragma once
// Transparent huge pages for large blocks, where they come cheap.
//
// A 2 MiB page costs one fault where 4 KiB pages cost 512, and a program touches it faster. But
// on a virtual machine whose host takes back free guest memory (free page reporting), 2 MiB pages
// come from memory the host has to supply again, page by page. Measured on such a machine, mapping
// 143 MB (the working memory of a 12-megapixel picture) in 2 MiB pages took 18-23 ms right after
// another process had freed as much, and 370-470 ms a few seconds later; in 4 KiB pages it took
// 36-47 ms either way. So large blocks start on a 2 MiB boundary, and the working memory asks for
// huge pages and gives them up, for the rest of its block, at the first one that comes dear (see
// working_memory.cpp). The pixels of a picture, written as they are decoded, keep the system's
// default.
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace retinex {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Offers the whole 2 MiB pages inside [start, start + bytes) to the kernel as huge pages (`huge`),
// or asks it not to use huge pages there (!`huge`). Advice only: a kernel without transparent
// huge pages ignores or refuses it, both harmless.
inline void AdviseHugePages(void* start, std::size_t bytes, bool huge) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto at = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (at + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t end = (at + bytes) / kHugePageBytes * kHugePageBytes;
  if (first < end) {
    madvise(reinterpret_cast<void*>(first), end - first, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  }
#else
  (void)start;
  (void)bytes;
  (void)huge;
#endif
}

}  // namespace retinex
