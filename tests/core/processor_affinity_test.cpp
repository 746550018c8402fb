// Moving a thread off a processor: it ends on another one, and may afterwards run wherever it
// could before (a user's own restriction, such as taskset's, included).
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "base/processor_affinity.h"

namespace {

bool SameSets(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b); }

cpu_set_t Affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return set;
}

TEST(MoveOffProcessor, MovesTheThreadAndKeepsWhereItMayRun) {
  std::thread([] {
    const cpu_set_t before = Affinity();
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "this process may run on one processor only";
    const int cpu = ::sched_getcpu();
    ASSERT_GE(cpu, 0);
    ASSERT_TRUE(retinex::MoveOffProcessor(cpu));
    EXPECT_NE(::sched_getcpu(), cpu);
    EXPECT_TRUE(SameSets(Affinity(), before)) << "the thread's affinity was not restored";
    EXPECT_FALSE(retinex::MoveOffProcessor(-1));
  }).join();
}

TEST(MoveOffProcessor, AThreadAllowedOneProcessorStaysThere) {
  std::thread([] {
    const int cpu = ::sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_FALSE(retinex::MoveOffProcessor(cpu));
    EXPECT_EQ(::sched_getcpu(), cpu);
    EXPECT_TRUE(SameSets(Affinity(), one)) << "a restriction of the user's was widened";
  }).join();
}

}  // namespace
