#pragma once
// The working memory of one fast enhancement call: a single block from the process's budget
// (working_memory_limit.h), carved into the arrays the call needs, returned when the object ends
// (on every path, errors included).
//
// Fresh memory costs a page fault the first time each 4 KiB page is touched, and for the arrays
// of an enhancement that adds up to a good part of the whole call. A block kept from an earlier
// call has its pages already; for a fresh one, on Linux, all its pages are mapped up front, in
// 2 MiB pages as long as those come cheap (see base/huge_pages.h). Where the kernel declines, the
// pages come one fault at a time.
#include <cstddef>
#include <cstdint>

#include "retinex/enhancement_observer.h"

namespace retinex::fast {

// Offsets of the arrays in the block, each aligned to 64 bytes (a cache line, a vector).
class WorkingMemoryLayout {
 public:
  template <typename T>
  std::size_t Add(std::size_t count) {
    const std::size_t at = (size_ + 63) / 64 * 64;
    size_ = at + count * sizeof(T);
    return at;
  }
  std::size_t Size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

class WorkingMemory {
 public:
  // Waits while the budget is taken by other calls; throws std::bad_alloc when the block cannot be
  // had, CancelledError when `cancel` (may be null) is cancelled while it waits.
  WorkingMemory(std::size_t bytes, const CancellationToken* cancel);
  ~WorkingMemory();
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  template <typename T>
  T* At(std::size_t offset) const {
    return reinterpret_cast<T*>(block_ + offset);
  }
  std::size_t Size() const { return bytes_; }

 private:
  std::byte* block_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace retinex::fast
