/*
 * Keeps a process-wide budget of working memory for enhancements and a cache of blocks freed by
 * earlier calls. The limit is three quarters of the smallest of physical memory, the cgroup memory
 * limits of this process and its ancestors, and the address-space rlimit, unless
 * SetWorkingMemoryLimit overrides it. A reservation waits under the budget's mutex until its bytes
 * fit beside what running calls hold. A fast-engine block is acquired, carved by the caller and
 * released with the size Acquire reported. Released blocks up to min(256 MiB, limit / 8) in all
 * are kept for reuse, and are given up when held plus kept bytes would exceed the limit.
 */
#include "retinex/working_memory_limit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "retinex/enhancement_observer.h"

#if defined(__unix__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace retinex {
namespace {

// Read without the budget's mutex; a waiting call still sees a change, because
// SetWorkingMemoryLimit wakes the waiters and ReserveLocked reads the limit again after each wake.
std::atomic<std::size_t> g_limit{0};  // 0: the default

// The value of a memory limit file: a byte count, or 0 for "max", for v1's "unlimited" (a page
// count short of 2^63) and for anything unreadable.
std::uint64_t ReadLimitFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  // "max" is cgroup v2's unlimited; an empty or missing file fails the read and also counts as no
  // limit.
  if (!(in >> text) || text == "max") return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    // Stops before value * 10 + 9 could wrap: a number too large for 64 bits reads as no limit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // v1 writes its unlimited as a page-aligned count just short of 2^63, so any value from 2^62 up
  // is taken as no limit.
  return value >= (std::uint64_t{1} << 62) ? 0 : value;
}

// The smallest limit in `file` of `directory` and of each of its ancestors up to `root`.
std::uint64_t SmallestLimitUpwards(const std::filesystem::path& root, std::string_view cgroupPath,
                                   const char* file) {
  std::uint64_t smallest = 0;
  // relative_path drops the leading '/', so the files stay under root: "/a/b" reads root/a/b,
  // root/a, then root itself, after which the empty path ends the loop.
  std::filesystem::path relative = std::filesystem::path(cgroupPath).relative_path();
  for (;;) {
    const std::uint64_t limit = ReadLimitFile(root / relative / file);
    if (limit != 0 && (smallest == 0 || limit < smallest)) smallest = limit;
    if (relative.empty()) break;
    relative = relative.parent_path();
  }
  return smallest;
}

std::uint64_t PhysicalMemory() {
#if defined(__unix__) && defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) {
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
#endif
  return 0;
}

std::uint64_t AddressSpaceLimit() {
#if defined(__unix__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::uint64_t>(limit.rlim_cur);
  }
#endif
  return 0;
}

std::string ReadWholeFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The budget's state: what running calls hold and the blocks kept for later ones.
struct Budget {
  std::mutex mutex;
  std::condition_variable released;
  std::size_t inUse = 0;
  int waiters = 0;
  struct Block {
    std::byte* at;
    std::size_t size;
  };
  std::vector<Block> kept;
  std::size_t keptBytes = 0;
};

Budget& TheBudget() {
  static Budget* const budget = new Budget;  // never destroyed: threads may release at exit
  return *budget;
}

constexpr std::size_t kBlockAlignment = 64;
constexpr std::size_t kMostKeptBytes = std::size_t{256} << 20;

// For example, a 1 GiB limit keeps at most 128 MiB, and any limit of 2 GiB or more keeps 256 MiB.
std::size_t MostKept(std::size_t limit) { return std::min(kMostKeptBytes, limit / 8); }

void FreeBlock(std::byte* block) { ::operator delete(block, std::align_val_t{kBlockAlignment}); }

// Waits until `bytes` more fit beside what running calls hold, then counts them as held. Kept
// blocks are given up as far as needed for room (into `toFree`, freed by the caller outside the
// lock). `lock` holds the budget's mutex.
void ReserveLocked(Budget& budget, std::unique_lock<std::mutex>& lock, std::size_t bytes,
                   const CancellationToken* cancel, std::vector<Budget::Block>& toFree) {
  // A request above the whole limit could never fit, so it fails at once instead of waiting
  // forever.
  if (bytes > WorkingMemoryLimit()) throw std::bad_alloc();
  while (budget.inUse + bytes > WorkingMemoryLimit()) {
    if (cancel != nullptr && cancel->IsCancelled()) {
      throw CancelledError("the enhancement was cancelled while it waited for working memory");
    }
    ++budget.waiters;
    // A cancellation is seen within the interval; a release wakes the wait at once.
    budget.released.wait_for(lock, std::chrono::milliseconds(20));
    --budget.waiters;
    if (bytes > WorkingMemoryLimit()) throw std::bad_alloc();  // the budget was lowered
  }
  budget.inUse += bytes;
  // Kept blocks count against the limit too; the newest are given up first, until held plus kept
  // fit.
  while (!budget.kept.empty() && budget.inUse + budget.keptBytes > WorkingMemoryLimit()) {
    toFree.push_back(budget.kept.back());
    budget.keptBytes -= budget.kept.back().size;
    budget.kept.pop_back();
  }
}

void Unreserve(Budget& budget, std::size_t bytes) {
  {
    const std::lock_guard<std::mutex> lock(budget.mutex);
    // The waiters are woken after the lock is dropped, so they need not wake only to block on the
    // mutex.
    budget.inUse -= bytes;
  }
  budget.released.notify_all();
}

}  // namespace

std::uint64_t CgroupMemoryLimit(const std::filesystem::path& cgroupRoot,
                                std::string_view procSelfCgroup) {
  std::uint64_t smallest = 0;
  const auto consider = [&](std::uint64_t limit) {
    if (limit != 0 && (smallest == 0 || limit < smallest)) smallest = limit;
  };
  // Lines "hierarchy-ID:controllers:path"; v2 is "0::path", v1's memory controller lists "memory".
  std::size_t start = 0;
  while (start < procSelfCgroup.size()) {
    std::size_t end = procSelfCgroup.find('\n', start);
    if (end == std::string_view::npos) end = procSelfCgroup.size();
    const std::string_view line = procSelfCgroup.substr(start, end - start);
    start = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // A v2 line such as "0::/user.slice" reads memory.max; a v1 line such as
    // "4:memory:/user.slice" reads memory/user.slice/memory.limit_in_bytes.
    if (line.substr(0, first) == "0" && controllers.empty()) {
      consider(SmallestLimitUpwards(cgroupRoot, path, "memory.max"));
    } else {
      // Comma-separated controller names.
      std::size_t at = 0;
      // Using <= also visits the last name, which has no comma after it; the loop ends when at
      // passes the end.
      while (at <= controllers.size()) {
        std::size_t comma = controllers.find(',', at);
        if (comma == std::string_view::npos) comma = controllers.size();
        if (controllers.substr(at, comma - at) == "memory") {
          consider(SmallestLimitUpwards(cgroupRoot / "memory", path, "memory.limit_in_bytes"));
        }
        at = comma + 1;
      }
    }
  }
  return smallest;
}

std::size_t DefaultWorkingMemoryLimit() {
  std::uint64_t smallest = PhysicalMemory();
  for (const std::uint64_t limit :
       {CgroupMemoryLimit("/sys/fs/cgroup", ReadWholeFile("/proc/self/cgroup")), AddressSpaceLimit()}) {
    if (limit != 0 && (smallest == 0 || limit < smallest)) smallest = limit;
  }
  // No source gave a limit, so the budget is unbounded.
  if (smallest == 0) return std::numeric_limits<std::size_t>::max();
  // Dividing before multiplying cannot overflow: 16 GiB gives 12 GiB.
  const std::uint64_t limit = smallest / 4 * 3;
  return limit < std::numeric_limits<std::size_t>::max() ? static_cast<std::size_t>(limit)
                                                         : std::numeric_limits<std::size_t>::max();
}

std::size_t WorkingMemoryLimit() {
  const std::size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit != 0) return limit;
  // Computed once, on the first call without an override; later changes to the cgroup limits are
  // not seen.
  static const std::size_t defaultLimit = DefaultWorkingMemoryLimit();
  return defaultLimit;
}

void SetWorkingMemoryLimit(std::size_t bytes) {
  g_limit.store(bytes, std::memory_order_relaxed);
  TheBudget().released.notify_all();  // a raised budget may let waiting calls go on
}

std::size_t WorkingMemoryInUse() {
  Budget& budget = TheBudget();
  const std::lock_guard<std::mutex> lock(budget.mutex);
  return budget.inUse;
}

std::size_t CachedWorkingMemory() {
  Budget& budget = TheBudget();
  const std::lock_guard<std::mutex> lock(budget.mutex);
  return budget.keptBytes;
}

int WorkingMemoryWaiters() {
  Budget& budget = TheBudget();
  const std::lock_guard<std::mutex> lock(budget.mutex);
  return budget.waiters;
}

std::size_t MostKeptWorkingMemory() { return MostKept(WorkingMemoryLimit()); }

void ReleaseCachedWorkingMemory() {
  Budget& budget = TheBudget();
  std::vector<Budget::Block> blocks;
  {
    const std::lock_guard<std::mutex> lock(budget.mutex);
    blocks.swap(budget.kept);
    budget.keptBytes = 0;
  }
  for (const Budget::Block& block : blocks) FreeBlock(block.at);
}

WorkingMemoryReservation::WorkingMemoryReservation(std::size_t bytes, const CancellationToken* cancel)
    : bytes_(bytes) {
  Budget& budget = TheBudget();
  std::vector<Budget::Block> toFree;
  {
    std::unique_lock<std::mutex> lock(budget.mutex);
    // With room for every kept block reserved beforehand, the push_backs in ReserveLocked cannot
    // throw after the bytes were counted as held.
    toFree.reserve(budget.kept.size());
    ReserveLocked(budget, lock, bytes, cancel, toFree);
  }
  // Freed outside the lock, so other calls are not held while memory is returned.
  for (const Budget::Block& block : toFree) FreeBlock(block.at);
}

WorkingMemoryReservation::~WorkingMemoryReservation() { Unreserve(TheBudget(), bytes_); }

namespace fast {

std::byte* AcquireWorkingBlock(std::size_t bytes, const CancellationToken* cancel, std::size_t& size,
                               bool& fresh) {
  // Rounded up to whole 64-byte units, at least one: 100 bytes gives 128, and 0 gives 64.
  bytes = std::max<std::size_t>((bytes + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment,
                                kBlockAlignment);
  Budget& budget = TheBudget();
  std::vector<Budget::Block> toFree;
  std::byte* block = nullptr;
  {
    std::unique_lock<std::mutex> lock(budget.mutex);
    toFree.reserve(budget.kept.size() + 1);
    ReserveLocked(budget, lock, bytes, cancel, toFree);
    // The smallest kept block that holds the request without wasting much, if its extra size
    // fits the budget too.
    auto best = budget.kept.end();
    for (auto it = budget.kept.begin(); it != budget.kept.end(); ++it) {
      // At most the request plus 16 MiB of waste: a 10 MiB request accepts kept blocks of up to 36
      // MiB.
      if (it->size >= bytes && it->size - bytes <= bytes + (std::size_t{16} << 20) &&
          (best == budget.kept.end() || it->size < best->size)) {
        best = it;
      }
    }
    // inUse already holds the request; the test charges the block's full size instead, so the
    // limit still holds when a larger block is taken.
    if (best != budget.kept.end() && budget.inUse - bytes + best->size <= WorkingMemoryLimit()) {
      block = best->at;
      size = best->size;
      budget.inUse += size - bytes;
      budget.keptBytes -= size;
      budget.kept.erase(best);
    }
  }
  // Only a newly allocated block is fresh; WorkingMemory maps the pages of such a block ahead.
  fresh = block == nullptr;
  for (const Budget::Block& kept : toFree) FreeBlock(kept.at);
  if (block != nullptr) return block;
  try {
    block = static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kBlockAlignment}));
  } catch (...) {
    // A failed allocation hands its reservation back before the error is raised.
    Unreserve(budget, bytes);
    throw;
  }
  size = bytes;
  return block;
}

// size must be the one AcquireWorkingBlock returned, which may exceed the request, since inUse was
// charged with it.
void ReleaseWorkingBlock(std::byte* block, std::size_t size) noexcept {
  Budget& budget = TheBudget();
  std::byte* toFree = block;
  std::vector<Budget::Block> evicted;
  {
    const std::lock_guard<std::mutex> lock(budget.mutex);
    budget.inUse -= size;
    const std::size_t most = MostKept(WorkingMemoryLimit());
    // A block above the cap for kept memory is freed at once.
    if (size <= most) {
      try {
        // Room for it among the kept ones: the oldest go first.
        while (!budget.kept.empty() && budget.keptBytes + size > most) {
          evicted.push_back(budget.kept.front());
          budget.keptBytes -= budget.kept.front().size;
          budget.kept.erase(budget.kept.begin());
        }
        // If this push_back fails to grow the vector, the block is freed instead; the blocks
        // already evicted are freed as well.
        budget.kept.push_back({block, size});
        budget.keptBytes += size;
        toFree = nullptr;
      } catch (const std::bad_alloc&) {
        // Not kept, then.
      }
    }
  }
  // Wakes any call waiting for room, since the released bytes no longer count as held.
  budget.released.notify_all();
  if (toFree != nullptr) FreeBlock(toFree);
  for (const Budget::Block& kept : evicted) FreeBlock(kept.at);
}

}  // namespace fast
}  // namespace retinex
