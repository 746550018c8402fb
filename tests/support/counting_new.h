#pragma once
// Counts the heap memory a program holds, for measuring the working memory of a call: include this
// header in exactly one source file of an executable. It replaces the global operator new and
// delete (plain, array, nothrow and aligned) with versions that go to malloc and count what malloc
// really handed out. WorkingMemoryProbe then reports the peak held during a span minus what was
// held when it began. Memory taken without operator new (malloc in C libraries, thread stacks) is
// not seen.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace counting_new {

inline std::atomic<std::int64_t> heldBytes{0};
inline std::atomic<std::int64_t> peakBytes{0};

inline void* Counted(void* p) {
  if (p == nullptr) return nullptr;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t held = heldBytes.fetch_add(size) + size;
  std::int64_t peak = peakBytes.load();
  while (held > peak && !peakBytes.compare_exchange_weak(peak, held)) {
  }
  return p;
}

inline void Release(void* p) {
  if (p == nullptr) return;
  heldBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

inline void* Allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return Counted(std::malloc(size));
  return Counted(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment));
}

inline void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = Allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The peak of the bytes held since construction, above those held at construction.
class WorkingMemoryProbe {
 public:
  WorkingMemoryProbe() : start_(heldBytes.load()) { peakBytes.store(start_); }
  std::int64_t PeakBytes() const { return peakBytes.load() - start_; }

 private:
  std::int64_t start_;
};

}  // namespace counting_new

void* operator new(std::size_t size) { return counting_new::AllocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return counting_new::AllocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return counting_new::AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return counting_new::AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counting_new::Allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counting_new::Allocate(size, 0);
}
void operator delete(void* p) noexcept { counting_new::Release(p); }
void operator delete[](void* p) noexcept { counting_new::Release(p); }
void operator delete(void* p, std::size_t) noexcept { counting_new::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { counting_new::Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { counting_new::Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counting_new::Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counting_new::Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counting_new::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counting_new::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counting_new::Release(p); }
