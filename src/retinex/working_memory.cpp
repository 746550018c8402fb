#include "retinex/working_memory.h"

#include <new>

#include "retinex/working_memory_limit.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace retinex::fast {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

WorkingMemory::WorkingMemory(std::size_t bytes, const CancellationToken* cancel) {
  bool fresh = false;
  block_ = AcquireWorkingBlock(bytes, cancel, bytes_, fresh);
  if (!fresh) return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The whole 2 MiB pages inside the block. Advice only: a kernel without transparent huge pages
  // ignores it or refuses, both harmless.
  const auto start = reinterpret_cast<std::uintptr_t>(block_);
  const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t end = (start + bytes) / kHugePage * kHugePage;
  if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#endif
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Map every page of the block at once: far cheaper than one fault per page as the arrays are
  // first written. Advice again; where refused, the pages come one fault at a time as usual.
  const std::uintptr_t pageStart = start / 4096 * 4096;
  madvise(reinterpret_cast<void*>(pageStart), start + bytes - pageStart, MADV_POPULATE_WRITE);
#endif
}

WorkingMemory::~WorkingMemory() { ReleaseWorkingBlock(block_, bytes_); }

}  // namespace retinex::fast
