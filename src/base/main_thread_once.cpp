#include "base/main_thread_once.h"

#include <stdexcept>

namespace retinex {

MainThreadOnce::MainThreadOnce(std::function<void()> work)
    : work_(std::move(work)), mainThread_(std::this_thread::get_id()) {}

void MainThreadOnce::RunHere(std::unique_lock<std::mutex>& lock) {
  running_ = true;
  lock.unlock();
  try {
    work_();
  } catch (...) {
    // What the work makes is then made later by whichever thread uses it first; nothing waits
    // forever on a failure.
  }
  lock.lock();
  running_ = false;
  done_ = true;
  changed_.notify_all();
}

void MainThreadOnce::Need() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (done_) return;
  if (std::this_thread::get_id() == mainThread_) {
    if (!running_) {
      RunHere(lock);
      return;
    }
  } else {
    if (stopped_) throw std::logic_error("main-thread work asked for after the main thread stopped serving");
    asked_ = true;
    changed_.notify_all();
  }
  changed_.wait(lock, [&] { return done_; });
}

void MainThreadOnce::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopped_ || (asked_ && !done_ && !running_); });
    if (asked_ && !done_ && !running_) {
      RunHere(lock);
      continue;
    }
    return;  // stopped, and nothing asked is left undone
  }
}

void MainThreadOnce::Stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool MainThreadOnce::Done() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

}  // namespace retinex
