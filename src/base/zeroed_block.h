#pragma once
// A zero-filled block of bytes that may be large (a picture's pixels). Blocks of 2 MiB and more
// come straight from the system's anonymous memory, which the kernel hands out already zeroed,
// aligned to 2 MiB (see base/huge_pages.h). Smaller blocks come from the ordinary heap.
#include <cstddef>
#include <cstdint>

namespace retinex {

class ZeroedBlock {
 public:
  ZeroedBlock() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit ZeroedBlock(std::size_t bytes);
  ZeroedBlock(ZeroedBlock&& other) noexcept;
  ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;
  // A copy is a new block with the same bytes.
  ZeroedBlock(const ZeroedBlock& other);
  ZeroedBlock& operator=(const ZeroedBlock& other);
  ~ZeroedBlock();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void Release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes mapped from the system; 0 when the block is on the heap
};

}  // namespace retinex
