/*
 * The thread is started in the initialiser list, and thread_ is the last member declared, so fd_,
 * the mutex and the flags already exist when Run begins. Run flushes with the lock released, so
 * Request never waits behind a running fdatasync: it only sets requested_ again, which the loop
 * serves with one more flush. Only the first failure's errno is kept for Stop.
 */
#include "io/background_flush.h"

#include <unistd.h>

#include <cerrno>

namespace io {

BackgroundFlush::BackgroundFlush(int fd) : fd_(fd), thread_([this] { Run(); }) {}

BackgroundFlush::~BackgroundFlush() { Stop(); }

void BackgroundFlush::Request() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    requested_ = true;
  }
  wake_.notify_one();
}

int BackgroundFlush::Stop() noexcept {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void BackgroundFlush::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return requested_ || stopping_; });
    // After a failure nothing more is flushed: the file will not be kept.
    if (stopping_ || error_ != 0) return;
    requested_ = false;
    lock.unlock();
    const int result = ::fdatasync(fd_);
    const int error = result == 0 ? 0 : errno;
    lock.lock();
    if (error != 0 && error_ == 0) error_ = error;
  }
}

}  // namespace io
