// Work done once on the main thread: at once when the main thread asks, by the serving main
// thread when another thread asks, never twice, and never waited on forever.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/image_plugins.h"
#include "base/main_thread_once.h"

namespace {

TEST(MainThreadOnce, OtherThreadsAreServedByTheMainThreadAndTheWorkRunsOnce) {
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  retinex::MainThreadOnce once([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      once.Need();
      EXPECT_TRUE(once.Done());  // Need returns only after the work
    });
  }
  std::thread stopper([&] {
    for (std::thread& asker : askers) asker.join();
    once.Stop();
  });
  once.Serve();
  stopper.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  once.Need();  // done already: returns at once, from any thread
  std::thread([&] { once.Need(); }).join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(MainThreadOnce, TheMainThreadDoesItAtOnceAndAnUnservedAskIsRefused) {
  int runs = 0;
  {
    retinex::MainThreadOnce once([&] { ++runs; });
    once.Need();
    EXPECT_EQ(runs, 1);
  }
  retinex::MainThreadOnce stopped([&] { ++runs; });
  stopped.Stop();
  stopped.Serve();  // returns: nothing was asked
  std::thread([&] { EXPECT_THROW(stopped.Need(), std::logic_error); }).join();
  EXPECT_EQ(runs, 1);
}

TEST(MainThreadOnce, NeedImagePluginsUsesTheInstalledMakerOnly) {
  int runs = 0;
  retinex::NeedImagePlugins();  // none installed: nothing to do
  retinex::MainThreadOnce maker([&] { ++runs; });
  retinex::InstallImagePluginMaker(&maker);
  retinex::NeedImagePlugins();
  retinex::NeedImagePlugins();
  retinex::InstallImagePluginMaker(nullptr);
  EXPECT_EQ(runs, 1);
}

}  // namespace
