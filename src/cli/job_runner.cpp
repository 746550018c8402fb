/*
 * Runs the batch as a pipeline: a reader thread loads the jobs in order into one channel, the
 * enhancer threads pop from it and push into a second, and the calling thread pops from that one
 * and writes. Places bound how many pictures are held: the reader takes one before loading, and
 * each picture gives it back when it leaves, whether it failed or was written. The reader closes
 * the first channel after its last job, and the last enhancer to stop closes the second, which
 * ends the writing loop. Every result reaches `done` through one mutex.
 */
#include "cli/job_runner.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace cli {

namespace {

// A queue between two steps of the pipeline, closed by the last producer.
template <typename T>
class Channel {
 public:
  void Push(T item) {
    {
      const std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }
  void Close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next item, or nothing once the channel is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    // A closed channel still hands out what it holds; nothing comes back only when it is both
    // closed and empty.
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Counts the pictures held; the reader waits for a free place before loading the next one.
class Places {
 public:
  explicit Places(int count) : free_(count) {}
  void Take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Give() {
    {
      const std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

struct Item {
  std::size_t index = 0;
  PictureInWork picture;
};

}  // namespace

void RunJobs(const std::vector<Job>& jobs, int threads, const IsAnInput& isAnInput,
             const RunControl& control,
             const std::function<void(std::size_t index, const JobResult& result)>& done) {
  const auto cancelled = [&] { return control.cancel != nullptr && control.cancel->IsCancelled(); };
  std::mutex doneMutex;
  const auto finish = [&](std::size_t index, const JobResult& result) {
    const std::lock_guard lock(doneMutex);
    done(index, result);
  };
  // For example, threads 0 gives 1 enhancer, threads 8 with 3 jobs gives 3, and an empty batch
  // still gives 1.
  const int enhancers =
      static_cast<int>(std::clamp<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), 1,
                                               std::max<std::size_t>(jobs.size(), 1)));
  Places places(enhancers + 2);
  Channel<Item> toEnhance, toWrite;

  std::thread reader([&] {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      places.Take();
      Item item{i, {}};
      // Jobs not started after a cancellation are never loaded, but their cancelled results still
      // go to `done`.
      if (cancelled()) {
        item.picture.result.cancelled = true;
      } else {
        // Only the first picture readies working memory; later ones reuse the memory kept from the
        // one before.
        item.picture = LoadStep(jobs[i], isAnInput, i == 0);
      }
      if (item.picture.Failed()) {
        finish(i, item.picture.result);
        places.Give();
        continue;
      }
      toEnhance.Push(std::move(item));
    }
    toEnhance.Close();
  });

  std::vector<std::thread> enhancing;
  std::mutex enhancersMutex;
  int enhancersLeft = enhancers;
  for (int t = 0; t < enhancers; ++t) {
    enhancing.emplace_back([&] {
      while (std::optional<Item> item = toEnhance.Pop()) {
        retinex::EnhancementObserver observer;
        observer.cancel = control.cancel;
        if (control.progress) {
          const std::size_t index = item->index;
          observer.progress = [&control, index](std::int64_t passes, std::int64_t total) {
            control.progress(index, passes, total);
          };
        }
        EnhanceStep(jobs[item->index], item->picture, observer);
        if (item->picture.Failed()) {
          finish(item->index, item->picture.result);
          // The buffer is released before the place is given back, so the next load does not hold
          // two pictures' memory.
          item->picture.image.reset();
          places.Give();
          continue;
        }
        toWrite.Push(std::move(*item));
      }
      const std::lock_guard lock(enhancersMutex);
      // Only the last enhancer may close, since closing earlier could end the writer while others
      // still push.
      if (--enhancersLeft == 0) toWrite.Close();
    });
  }

  // This thread writes.
  while (std::optional<Item> item = toWrite.Pop()) {
    WriteStep(jobs[item->index], item->picture, control.cancel);
    finish(item->index, item->picture.result);
    places.Give();
  }
  reader.join();
  for (std::thread& thread : enhancing) thread.join();
}

}  // namespace cli
