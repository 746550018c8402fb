// One working-memory budget for the process: enhancements that together exceed it wait for each
// other instead of failing, a request larger than the whole budget fails at once, a wait ends at a
// cancellation; and the default budget honours the cgroup's memory limit and RLIMIT_AS.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "retinex/working_memory_limit.h"

namespace {

using retinex::Cimage;
using retinex::RetinexEngine;

void Fill(Cimage& image, unsigned seed) {
  std::mt19937 random(seed);
  for (auto& b : image.PixelBytes()) b = static_cast<std::uint8_t>(30 + random() % 220);
}

std::vector<std::uint8_t> BytesOf(const Cimage& image) {
  return {image.PixelBytes().begin(), image.PixelBytes().end()};
}

// Polls `condition` for up to ten seconds.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The bytes an enhancement of `image` reserves, read from the budget while it runs.
// What an enhancement with `iterations` repetitions reserves (the working arrays depend on it).
std::size_t ReservedBy(Cimage& image, RetinexEngine engine, std::int32_t iterations) {
  retinex::ReleaseCachedWorkingMemory();
  std::size_t reserved = 0;
  retinex::EnhancementObserver observer;
  observer.progress = [&](std::int64_t done, std::int64_t) {
    if (done > 0 && reserved == 0) reserved = retinex::WorkingMemoryInUse();
  };
  image.Frankle_Mccann_Retinex(iterations, engine, observer);
  return reserved;
}

// An enhancement on its own thread that stops after its first pass (its memory held) until
// released.
class HeldEnhancement {
 public:
  HeldEnhancement(Cimage& image, RetinexEngine engine) {
    observer_.progress = [this](std::int64_t done, std::int64_t) {
      if (done == 0) return;
      std::unique_lock<std::mutex> lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
    thread_ = std::thread([this, &image, engine] {
      try {
        image.Frankle_Mccann_Retinex(3, engine, observer_);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
    });
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_; }));
  }
  ~HeldEnhancement() { Finish(); }
  void Finish() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& Error() const { return error_; }

 private:
  retinex::EnhancementObserver observer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::string error_;
  std::thread thread_;
};

struct BudgetGuard {
  ~BudgetGuard() {
    retinex::SetWorkingMemoryLimit(0);
    retinex::ReleaseCachedWorkingMemory();
  }
};

TEST(WorkingMemoryBudget, EnhancementsThatTogetherExceedItWaitForEachOther) {
  const BudgetGuard guard;
  for (const auto& [first, second] : {std::pair{RetinexEngine::Fast, RetinexEngine::Fast},
                                     std::pair{RetinexEngine::Plain, RetinexEngine::Fast},
                                     std::pair{RetinexEngine::Fast, RetinexEngine::Plain}}) {
    SCOPED_TRACE(std::string(first == RetinexEngine::Fast ? "fast" : "plain") + " then " +
                 (second == RetinexEngine::Fast ? "fast" : "plain"));
    Cimage a, b, expectedA, expectedB;
    for (Cimage* image : {&a, &b, &expectedA, &expectedB}) ASSERT_TRUE(image->CreateNewImage(300, 200));
    Fill(a, 1), Fill(expectedA, 1), Fill(b, 2), Fill(expectedB, 2);
    expectedA.Frankle_Mccann_Retinex(3, RetinexEngine::Plain);
    expectedB.Frankle_Mccann_Retinex(3, RetinexEngine::Plain);
    Cimage probe;
    ASSERT_TRUE(probe.CreateNewImage(300, 200));
    Fill(probe, 3);
    const std::size_t needA = ReservedBy(probe, first, 3);
    const std::size_t needB = ReservedBy(probe, second, 3);
    ASSERT_GT(needA, 0u);
    ASSERT_GT(needB, 0u);
    // Either fits alone, both together do not.
    retinex::SetWorkingMemoryLimit(std::max(needA, needB) + std::min(needA, needB) / 2);

    HeldEnhancement held(a, first);
    std::atomic<bool> secondDone{false};
    std::string secondError;
    std::thread other([&] {
      try {
        b.Frankle_Mccann_Retinex(3, second);
      } catch (const std::exception& e) {
        secondError = e.what();
      }
      secondDone = true;
    });
    EXPECT_TRUE(Eventually([] { return retinex::WorkingMemoryWaiters() == 1; }))
        << "the second enhancement did not wait for memory";
    EXPECT_FALSE(secondDone);
    held.Finish();
    other.join();
    EXPECT_EQ(held.Error(), "");
    EXPECT_EQ(secondError, "");
    EXPECT_EQ(BytesOf(a), BytesOf(expectedA));
    EXPECT_EQ(BytesOf(b), BytesOf(expectedB));
    EXPECT_EQ(retinex::WorkingMemoryInUse(), 0u);
    retinex::SetWorkingMemoryLimit(0);
  }
}

TEST(WorkingMemoryBudget, LargerThanTheWholeBudgetFailsAtOnceAndAWaitEndsAtACancellation) {
  const BudgetGuard guard;
  Cimage held, big, waiting;
  ASSERT_TRUE(held.CreateNewImage(300, 200));
  ASSERT_TRUE(big.CreateNewImage(600, 400));
  ASSERT_TRUE(waiting.CreateNewImage(300, 200));
  Fill(held, 4), Fill(big, 5), Fill(waiting, 6);
  const std::size_t needFast = ReservedBy(held, RetinexEngine::Fast, 3);
  const std::size_t needPlain = ReservedBy(held, RetinexEngine::Plain, 3);
  Fill(held, 4);
  // Each call fits alone, the held (fast) call and either waiting one do not fit together, and the
  // big picture fits in no way: a limit halfway between the largest call and the held call
  // beside the smallest.
  const std::size_t together = needFast + std::min(needFast, needPlain);
  const std::size_t limit = (std::max(needFast, needPlain) + together) / 2;
  ASSERT_GE(limit, std::max(needFast, needPlain));
  ASSERT_LT(limit, together);
  ASSERT_GT(4 * std::min(needFast, needPlain), limit);
  retinex::SetWorkingMemoryLimit(limit);
  const auto bigBefore = BytesOf(big);
  const auto waitingBefore = BytesOf(waiting);

  HeldEnhancement running(held, RetinexEngine::Fast);
  for (const auto engine : {RetinexEngine::Fast, RetinexEngine::Plain}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(big.Frankle_Mccann_Retinex(3, engine), retinex::OutOfMemoryError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "it waited";
    EXPECT_EQ(BytesOf(big), bigBefore);
  }

  for (const auto engine : {RetinexEngine::Fast, RetinexEngine::Plain}) {
    retinex::CancellationToken token;
    retinex::EnhancementObserver observer;
    observer.cancel = &token;
    std::string error;
    std::thread other([&] {
      try {
        waiting.Frankle_Mccann_Retinex(3, engine, observer);
      } catch (const retinex::CancelledError& e) {
        error = e.what();
      } catch (const std::exception& e) {
        error = std::string("not a cancellation: ") + e.what();
      }
    });
    EXPECT_TRUE(Eventually([] { return retinex::WorkingMemoryWaiters() == 1; }));
    token.Cancel();
    other.join();
    EXPECT_NE(error.find("cancelled"), std::string::npos) << error;
    EXPECT_EQ(BytesOf(waiting), waitingBefore);
  }
  running.Finish();
  EXPECT_EQ(running.Error(), "");
}

// A scratch directory tree standing for /sys/fs/cgroup.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("retinex-cgroup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void Write(const std::string& relative, const std::string& text) {
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
  }
  std::filesystem::path root_;
};

TEST_F(CgroupTree, TheSmallestLimitOnTheWayUpCounts) {
  Write("memory.max", "max");  // a namespace's root may show one
  Write("box/memory.max", "1073741824");
  Write("box/job/memory.max", "max");
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, "0::/box/job\n"), 1073741824u);
  Write("box/job/memory.max", "536870912");
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, "0::/box/job\n"), 536870912u);
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, "0::/\n"), 0u) << "max is no limit";
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, "0::/elsewhere\n"), 0u);

  // cgroup v1: the memory controller's own hierarchy; "unlimited" is a count near 2^63.
  Write("memory/memory.limit_in_bytes", "9223372036854771712");
  Write("memory/api/x/memory.limit_in_bytes", "9223372036854771712");
  const std::string v1 = "5:cpu,cpuacct:/api/x\n4:memory:/api/x\n1:name=systemd:/\n";
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, v1), 0u);
  Write("memory/api/memory.limit_in_bytes", "2147483648");
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, v1), 2147483648u);
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, "4:blkio,memory:/api/x"), 2147483648u);
  // Both in one file (a hybrid setup): the smaller.
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, v1 + "0::/box/job\n"), 536870912u);
  EXPECT_EQ(retinex::CgroupMemoryLimit(root_, "garbage\n\n4:memory\n"), 0u);
}

TEST(WorkingMemoryBudget, DefaultHonoursTheAddressSpaceLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  const std::size_t unlimited = retinex::DefaultWorkingMemoryLimit();
  constexpr rlim_t kLimit = rlim_t{6} << 30;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kLimit) GTEST_SKIP() << "hard limit lower";
  // Under AddressSanitizer the process already spans terabytes of address space (its shadow), and
  // a lowered limit would stop every allocation.
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  if (pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) > kLimit / 2) {
    GTEST_SKIP() << "the process's address space is already larger than the limit would allow";
  }
  rlimit lowered = saved;
  lowered.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
  const std::size_t limited = retinex::DefaultWorkingMemoryLimit();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(limited, std::min<std::size_t>(unlimited, kLimit / 4 * 3));
}

}  // namespace
