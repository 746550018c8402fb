// Picture-sized blocks: zeroed whether they come from the heap or, from 2 MiB up, straight from
// the system, writable to their last byte, copied by content and emptied by a move.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/zeroed_block.h"

namespace {

TEST(ZeroedBlock, EverySizeStartsZeroedAndCopiesAndMovesItsBytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t size : {std::size_t{1}, std::size_t{4099}, 2 * kMiB - 1, 2 * kMiB,
                                 2 * kMiB + 3, 5 * kMiB + 12345}) {
    SCOPED_TRACE(size);
    retinex::ZeroedBlock block(size);
    ASSERT_NE(block.data(), nullptr);
    ASSERT_EQ(block.size(), size);
    EXPECT_TRUE(std::all_of(block.data(), block.data() + size, [](std::uint8_t b) { return b == 0; }));
    for (std::size_t i = 0; i < size; i += 4093) block.data()[i] = static_cast<std::uint8_t>(i % 251 + 1);
    block.data()[size - 1] = 0xA5;

    const retinex::ZeroedBlock copy(block);
    ASSERT_NE(copy.data(), block.data());
    EXPECT_TRUE(std::equal(block.data(), block.data() + size, copy.data()));

    retinex::ZeroedBlock moved(std::move(block));
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(moved.data()[size - 1], 0xA5);
    retinex::ZeroedBlock assigned;
    assigned = copy;
    EXPECT_TRUE(std::equal(copy.data(), copy.data() + size, assigned.data()));
  }
  const retinex::ZeroedBlock empty(0);
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
