// Progress and cancellation of the enhancement, in both engines: a cancelled call leaves the buffer
// as it was and the next call is unaffected; progress starts at 0, never falls and ends at the
// total, which counts the passes.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "retinex/enhancement_steps.h"
#include "retinex/fast_enhancement.h"

namespace {

using retinex::CancellationToken;
using retinex::CancelledError;
using retinex::Cimage;
using retinex::EnhancementObserver;
using retinex::PixelBuffer;
using retinex::RetinexEngine;

struct Picture {
  int width = 0, height = 0, stride = 0;
  std::vector<std::uint8_t> bytes;
};

Picture RandomPicture(int width, int height, unsigned seed) {
  Picture p{width, height, (3 * width + 3) / 4 * 4, {}};
  p.bytes.resize(static_cast<std::size_t>(p.stride) * height);
  std::mt19937 random(seed);
  for (auto& b : p.bytes) b = static_cast<std::uint8_t>(30 + random() % 220);
  return p;
}

// How the enhancement is run: through Cimage with either engine (its own thread count), or the fast
// engine directly with two threads, so that a cancellation also meets chains cut into pieces.
enum class Way { Plain, Fast, FastTwoThreads };
const char* NameOf(Way run) {
  return run == Way::Plain ? "plain" : (run == Way::Fast ? "fast" : "fast, 2 threads");
}

// Enhances a copy of `picture`; returns the resulting bytes. A call that throws must have left the
// copy as it was (checked here), and the exception goes on to the caller.
std::vector<std::uint8_t> Enhance(const Picture& picture, int iterations, Way run,
                                  const EnhancementObserver* observer) {
  std::vector<std::uint8_t> bytes = picture.bytes;
  Cimage image;
  if (run != Way::FastTwoThreads) {
    EXPECT_TRUE(image.CreateNewImage(picture.width, picture.height));
    EXPECT_EQ(image.Stride(), picture.stride);
    std::copy(bytes.begin(), bytes.end(), image.PixelBytes().begin());
  }
  try {
    const RetinexEngine engine = run == Way::Plain ? RetinexEngine::Plain : RetinexEngine::Fast;
    if (run == Way::FastTwoThreads) {
      retinex::fast::Enhance(PixelBuffer{bytes.data(), picture.width, picture.height, picture.stride},
                             iterations, 2, observer);
    } else if (observer != nullptr) {
      image.Frankle_Mccann_Retinex(iterations, engine, *observer);
    } else {
      image.Frankle_Mccann_Retinex(iterations, engine);
    }
  } catch (...) {
    if (run != Way::FastTwoThreads) bytes.assign(image.PixelBytes().begin(), image.PixelBytes().end());
    EXPECT_EQ(bytes, picture.bytes) << NameOf(run) << ": a failed call changed the buffer";
    throw;
  }
  if (run != Way::FastTwoThreads) bytes.assign(image.PixelBytes().begin(), image.PixelBytes().end());
  return bytes;
}

struct ProgressLog {
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  std::thread::id thread;
  bool otherThread = false;
};

EnhancementObserver Logging(ProgressLog& log) {
  log.thread = std::this_thread::get_id();
  EnhancementObserver observer;
  observer.progress = [&log](std::int64_t done, std::int64_t total) {
    log.calls.emplace_back(done, total);
    if (std::this_thread::get_id() != log.thread) log.otherThread = true;
  };
  return observer;
}

TEST(EnhancementObserver, ProgressRisesFromZeroToTheTotalOfPassesOnTheCallingThread) {
  // 300x200 with 5 iterations: smaller side 200 gives 7 scales, so 3 * 7 * 2 * 5 passes + 1.
  // 1x9 has no scale at all; 0 iterations makes no pass either.
  struct Case {
    int width, height, iterations;
    std::int64_t total;
  };
  for (const Case c : {Case{300, 200, 5, 211}, Case{1200, 40, 3, 91}, Case{1, 9, 8, 1},
                       Case{30, 20, 0, 1}}) {
    const Picture picture = RandomPicture(c.width, c.height, 7);
    const auto unobserved = Enhance(picture, c.iterations, Way::Fast, nullptr);
    for (const Way run : {Way::Plain, Way::Fast, Way::FastTwoThreads}) {
      SCOPED_TRACE(std::string(NameOf(run)) + ", " + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + "x" + std::to_string(c.iterations));
      ProgressLog log;
      const EnhancementObserver observer = Logging(log);
      EXPECT_EQ(Enhance(picture, c.iterations, run, &observer), unobserved)
          << "observing changed the result";
      ASSERT_GE(log.calls.size(), 2u);
      EXPECT_EQ(log.calls.front().first, 0);
      EXPECT_EQ(log.calls.back().first, c.total);
      for (std::size_t i = 0; i < log.calls.size(); ++i) {
        EXPECT_EQ(log.calls[i].second, c.total) << "call " << i;
        if (i > 0) {
          EXPECT_GT(log.calls[i].first, log.calls[i - 1].first) << "call " << i;
        }
      }
      EXPECT_FALSE(log.otherThread);
      if (run == Way::Plain) {
        EXPECT_EQ(log.calls.size(), static_cast<std::size_t>(c.total + 1)) << "one call per pass";
      }
    }
  }
}

TEST(EnhancementObserver, CancelAtAnyCheckLeavesTheBufferAndTheNextCallUnchanged) {
  const Picture picture = RandomPicture(257, 190, 11);
  constexpr int kIterations = 4;
  const auto expected = Enhance(picture, kIterations, Way::Plain, nullptr);
  for (const Way run : {Way::Plain, Way::Fast, Way::FastTwoThreads}) {
    // Count the checks of an uncancelled run; then cancel before the first, at one in the middle
    // and at the last pass (the one before the buffer is written).
    ProgressLog log;
    const EnhancementObserver counting = Logging(log);
    Enhance(picture, kIterations, run, &counting);
    const auto reports = static_cast<std::int64_t>(log.calls.size());
    ASSERT_GE(reports, 4);
    for (const std::int64_t cancelAt : {std::int64_t{-1}, std::int64_t{0}, reports / 2, reports - 2}) {
      SCOPED_TRACE(std::string(NameOf(run)) + ", cancelled at report " + std::to_string(cancelAt));
      CancellationToken token;
      std::int64_t seen = 0;
      std::int64_t lastDone = -1;
      EnhancementObserver observer;
      observer.cancel = &token;
      observer.progress = [&](std::int64_t done, std::int64_t) {
        EXPECT_FALSE(token.IsCancelled()) << "progress went on after the cancellation";
        lastDone = done;
        if (seen++ == cancelAt) token.Cancel();
      };
      if (cancelAt < 0) token.Cancel();
      try {
        Enhance(picture, kIterations, run, &observer);
        ADD_FAILURE() << "the cancelled enhancement ran to its end";
      } catch (const CancelledError& e) {
        EXPECT_NE(std::string(e.what()).find("257x190"), std::string::npos) << e.what();
      }
      EXPECT_EQ(seen, cancelAt + 1) << "reports before the stop";
      if (cancelAt == reports - 2) {
        EXPECT_EQ(lastDone, log.calls.back().second - 1);
      }
      token.Reset();
      EXPECT_EQ(Enhance(picture, kIterations, run, &observer), expected) << "after the reset";
    }
  }
}


// With two threads, the last channel starts on whichever thread finishes its own channel first.
// A calling thread slowed by its progress callback comes to it late: the other thread has started
// it in the other array and run some of its sweeps, which the calling thread then joins and
// reports. The result and the reports must be those of a run at full speed.
TEST(EnhancementObserver, ASlowCallingThreadJoinsTheLastChannelAndReportsItInOrder) {
  const Picture picture = RandomPicture(300, 200, 3);
  constexpr int kIterations = 6;
  const auto expected = Enhance(picture, kIterations, Way::Plain, nullptr);
  ProgressLog fast;
  const EnhancementObserver atFullSpeed = Logging(fast);
  EXPECT_EQ(Enhance(picture, kIterations, Way::FastTwoThreads, &atFullSpeed), expected);
  for (const int sleepMs : {2, 8}) {
    SCOPED_TRACE("progress callback of " + std::to_string(sleepMs) + " ms");
    ProgressLog slow;
    EnhancementObserver slowed = Logging(slow);
    const auto log = slowed.progress;
    slowed.progress = [&](std::int64_t done, std::int64_t total) {
      log(done, total);
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    };
    EXPECT_EQ(Enhance(picture, kIterations, Way::FastTwoThreads, &slowed), expected);
    EXPECT_EQ(slow.calls, fast.calls);
    EXPECT_FALSE(slow.otherThread);
  }
}

}  // namespace
