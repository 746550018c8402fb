#pragma once
// The working-memory budget of the process: the most memory all enhancements running at the same
// time may hold for their working arrays together.
//
// An enhancement reserves its arrays from the budget before it allocates or writes anything. A
// request larger than the whole budget can never be met and fails at once with std::bad_alloc
// (which the engines turn into OutOfMemoryError, the buffer unchanged). A request that fits the
// budget but not what the running enhancements leave of it waits until they release enough: with
// several jobs at once, the later ones wait for memory instead of all failing, and the process as
// a whole never asks the system for more than the budget. A wait ends early with CancelledError
// when the enhancement's token is cancelled.
//
// The fast engine's arrays are one block. When its call ends the block is kept for the next call
// (in all at most min(256 MiB, budget / 8) bytes of kept blocks), because fresh
// memory from the system costs a page fault per page on first touch, a good part of the whole
// enhancement for a picture of a few hundred thousand pixels. Kept blocks count against the
// budget, are given up whenever a request needs their room, and can be released at any time
// with ReleaseCachedWorkingMemory.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace retinex {

class CancellationToken;

// Three quarters of the smallest of: the machine's physical memory, the memory limit of the
// cgroups the process belongs to (cgroup v2 memory.max, v1 memory.limit_in_bytes) and the
// process's address-space limit (RLIMIT_AS). No limit where none of them can be read. Read anew
// on every call.
std::size_t DefaultWorkingMemoryLimit();

// The smallest memory limit set on the cgroup named for this process in `procSelfCgroup` (the
// text of /proc/self/cgroup) and on its ancestors, read below `cgroupRoot` (/sys/fs/cgroup): the
// v2 hierarchy's memory.max, or the v1 memory controller's memory.limit_in_bytes under
// cgroupRoot/memory. 0 when there is none ("max", or v1's "unlimited" of nearly 2^63).
std::uint64_t CgroupMemoryLimit(const std::filesystem::path& cgroupRoot,
                                std::string_view procSelfCgroup);

// The budget: DefaultWorkingMemoryLimit (read once), or the value set below.
std::size_t WorkingMemoryLimit();
// 0 restores the default. Tests lower it to make "the arrays cannot be had" and waiting happen.
void SetWorkingMemoryLimit(std::size_t bytes);

// Bytes reserved by the enhancements running now.
std::size_t WorkingMemoryInUse();
// Bytes kept in blocks for later calls.
std::size_t CachedWorkingMemory();
// Requests waiting for memory now.
int WorkingMemoryWaiters();
// Gives every kept block back to the system.
void ReleaseCachedWorkingMemory();
// The most bytes kept in blocks for later calls: min(256 MiB, budget / 8).
std::size_t MostKeptWorkingMemory();

// `bytes` of the budget, held until the object ends. Construction waits while the running
// enhancements leave too little (see above), throws std::bad_alloc when `bytes` exceeds the whole
// budget and CancelledError when `cancel` (may be null) is cancelled while it waits.
class WorkingMemoryReservation {
 public:
  WorkingMemoryReservation(std::size_t bytes, const CancellationToken* cancel);
  ~WorkingMemoryReservation();
  WorkingMemoryReservation(const WorkingMemoryReservation&) = delete;
  WorkingMemoryReservation& operator=(const WorkingMemoryReservation&) = delete;

 private:
  std::size_t bytes_;
};

namespace fast {

// A block of at least `bytes` bytes, aligned to 64, reserved from the budget as WorkingMemoryReservation
// does (waiting, std::bad_alloc, CancelledError alike): a kept one when one fits, else fresh memory.
// `size` receives the block's real size, which is what the budget counts; `fresh` whether it is new
// memory (not yet touched) rather than a kept block.
std::byte* AcquireWorkingBlock(std::size_t bytes, const CancellationToken* cancel, std::size_t& size,
                               bool& fresh);
// Returns a block from AcquireWorkingBlock: kept for a later call or given back to the system.
void ReleaseWorkingBlock(std::byte* block, std::size_t size) noexcept;

}  // namespace fast
}  // namespace retinex
