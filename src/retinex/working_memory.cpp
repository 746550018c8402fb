#include "retinex/working_memory.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "base/huge_pages.h"
#include "retinex/working_memory_limit.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <time.h>
#endif

namespace retinex::fast {

namespace {

// The processor time this thread has used, in milliseconds: unlike the wall clock, it does not
// count time the thread waited for a processor.
double ThreadMilliseconds() {
#if defined(__linux__)
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
#else
  return 0.0;
#endif
}

}  // namespace

WorkingMemory::WorkingMemory(std::size_t bytes, const CancellationToken* cancel) {
  bool fresh = false;
  block_ = AcquireWorkingBlock(bytes, cancel, bytes_, fresh);
  if (!fresh) return;
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Map every page of the block ahead: far cheaper than one fault per page as the arrays are
  // first written. Advice only; where refused, the pages come one fault at a time as usual.
  //
  // In pieces of 2 MiB, for two reasons. The kernel holds the process's memory map for the whole
  // of one request, and any other thread that maps memory meanwhile (a growing heap, a new
  // thread's stack) waits for it: one request for the 143 MB of a 12-megapixel picture held the
  // decoding of that picture, on another thread, for its 40 ms. And each piece shows what a huge
  // page costs here (base/huge_pages.h): one from memory the host must supply again takes 5-6 ms
  // of this thread's time, one at hand 0.25-0.4 ms, and 512 small pages 0.5-0.7 ms. From the first
  // that takes over 1.5 ms on, the rest of the block is mapped in small pages.
  constexpr std::uintptr_t kPiece = kHugePageBytes;
  constexpr double kDearPieceMs = 1.5;
  AdviseHugePages(block_, bytes, true);
  bool huge = true;
  const auto start = reinterpret_cast<std::uintptr_t>(block_);
  const std::uintptr_t end = start + bytes;
  for (std::uintptr_t at = start / 4096 * 4096; at < end;) {
    const std::uintptr_t next = std::min(end, (at / kPiece + 1) * kPiece);
    const double before = ThreadMilliseconds();
    if (madvise(reinterpret_cast<void*>(at), next - at, MADV_POPULATE_WRITE) != 0) break;
    if (huge && next - at == kPiece && ThreadMilliseconds() - before > kDearPieceMs) {
      AdviseHugePages(reinterpret_cast<void*>(next), end - next, false);
      huge = false;
    }
    at = next;
  }
#endif
}

WorkingMemory::~WorkingMemory() { ReleaseWorkingBlock(block_, bytes_); }

}  // namespace retinex::fast
