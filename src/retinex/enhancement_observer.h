#pragma once
// Progress and cancellation of one enhancement.
//
// Progress is counted in passes: every channel (three) runs 2 * Iteration passes (a vertical and a
// horizontal one per repetition) at each scale, and one last unit stands for the return of the
// results into the buffer. So total = 3 * scales * 2 * Iteration + 1, which is at least 1 even for
// a picture with no pass to make. The first call reports done == 0 before any pass, the last one
// done == total once the buffer holds the result; done never falls between them. (The plain engine
// reports after every pass, the fast one after every sweep, which makes several passes at once.)
//
// Cancellation is checked before the first pass, between passes (sweeps) and after the last one,
// before the buffer is written. A cancelled enhancement raises CancelledError with the buffer byte
// for byte as before the call; its working memory is released on the way out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace retinex {

// Raised when an enhancement stops because its token was cancelled; the buffer is byte for byte
// as before the call and no working memory is kept.
class CancelledError : public std::runtime_error {
 public:
  explicit CancelledError(const std::string& message) : std::runtime_error(message) {}
};

// A flag one thread raises and an enhancement on another thread sees at its next check.
class CancellationToken {
 public:
  void Cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
  bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Clears the flag for the next enhancement. Not meant to race with a running one.
  void Reset() noexcept { cancelled_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct EnhancementObserver {
  // Called on the thread that called the enhancement, between passes: passes done and the total,
  // done rising monotonically, the last call with done == total. May be empty. An exception it
  // throws ends the enhancement and reaches the caller (before the last call the buffer is then
  // unchanged).
  std::function<void(std::int64_t done, std::int64_t total)> progress;
  const CancellationToken* cancel = nullptr;  // checked between passes; may be null
};

}  // namespace retinex
