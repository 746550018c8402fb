#include "retinex/working_memory.h"

#include <new>

#include "retinex/working_memory_limit.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace retinex::fast {

WorkingMemory::WorkingMemory(std::size_t bytes, const CancellationToken* cancel) {
  bool fresh = false;
  block_ = AcquireWorkingBlock(bytes, cancel, bytes_, fresh);
  if (!fresh) return;
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Map every page of the block at once: far cheaper than one fault per page as the arrays are
  // first written. Advice only; where refused, the pages come one fault at a time as usual.
  const auto start = reinterpret_cast<std::uintptr_t>(block_);
  const std::uintptr_t pageStart = start / 4096 * 4096;
  madvise(reinterpret_cast<void*>(pageStart), start + bytes - pageStart, MADV_POPULATE_WRITE);
#endif
}

WorkingMemory::~WorkingMemory() { ReleaseWorkingBlock(block_, bytes_); }

}  // namespace retinex::fast
