#include "base/zeroed_block.h"

#include "base/huge_pages.h"

#include <cstring>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace retinex {

ZeroedBlock::ZeroedBlock(std::size_t bytes) : size_(bytes) {
  if (bytes == 0) return;
#if defined(__linux__)
  if (bytes >= kHugePageBytes) {
    // Rounded up to whole 2 MiB, with 2 MiB more room so the block can start on such a boundary
    // (a system that backs memory with huge pages does so only for aligned 2 MiB ranges).
    if (bytes > SIZE_MAX - 2 * kHugePageBytes) throw std::bad_alloc();
    const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    const std::size_t mapped = rounded + kHugePageBytes;
    void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(at);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t lead = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    // The unaligned head and the tail beyond the rounded size go back at once.
    if (lead != 0) munmap(start, lead);
    if (mapped - lead > rounded) munmap(start + lead + rounded, mapped - lead - rounded);
    data_ = start + lead;
    mapped_ = rounded;
    return;
  }
#endif
  data_ = new std::uint8_t[bytes]();
}

ZeroedBlock::ZeroedBlock(const ZeroedBlock& other) : ZeroedBlock(other.size_) {
  if (size_ != 0) std::memcpy(data_, other.data_, size_);
}

ZeroedBlock& ZeroedBlock::operator=(const ZeroedBlock& other) {
  if (this != &other) *this = ZeroedBlock(other);
  return *this;
}

ZeroedBlock::ZeroedBlock(ZeroedBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

ZeroedBlock::~ZeroedBlock() { Release(); }

void ZeroedBlock::Release() noexcept {
  if (data_ == nullptr) return;
#if defined(__linux__)
  if (mapped_ != 0) {
    munmap(data_, mapped_);
    data_ = nullptr;
    return;
  }
#endif
  delete[] data_;
  data_ = nullptr;
}

}  // namespace retinex
