#pragma once
// The engines' side of an EnhancementObserver: counts the passes, reports them and stops the call
// at a cancellation. Used on the thread that called the enhancement only.
#include <bit>
#include <cstdint>
#include <string>

#include "retinex/enhancement_observer.h"

namespace retinex {

// The passes of an enhancement of a width x height picture with `Iteration` repetitions: three
// channels, a vertical and a horizontal pass per repetition at each scale. The scales run from the
// starting shift 2^(floor(log2 m) - 1) down to 1 (m the smaller side), so there are floor(log2 m)
// of them and none for m < 2. Never throws (a side too large for the starting shift fails later,
// in the enhancement, with its own error).
inline std::int64_t EnhancementPassCount(std::int32_t width, std::int32_t height,
                                         std::int32_t Iteration) {
  const std::int32_t smaller = width < height ? width : height;
  if (smaller < 2 || Iteration <= 0) return 0;
  const std::int64_t scales = std::bit_width(static_cast<std::uint32_t>(smaller)) - 1;
  return 3 * scales * 2 * std::int64_t{Iteration};
}

class EnhancementProgress {
 public:
  // `observer` may be null (nothing is reported and nothing cancels).
  EnhancementProgress(const EnhancementObserver* observer, std::int32_t width, std::int32_t height,
                      std::int32_t Iteration)
      : observer_(observer),
        total_(EnhancementPassCount(width, height, Iteration) + 1),
        width_(width),
        height_(height) {}

  // Before any work: a token already cancelled stops here; then done = 0 is reported (and a
  // cancellation made during that report stops here too).
  void Start() {
    CheckCancelled();
    Report();
    CheckCancelled();
  }
  // After `passes` more passes: reports them, then stops if the token was cancelled meanwhile.
  void PassesDone(std::int64_t passes) {
    done_ += passes;
    if (done_ > total_ - 1) done_ = total_ - 1;  // the last unit is the writing of the buffer
    Report();
    CheckCancelled();
  }
  // The last chance to stop: every pass done, the buffer not yet written.
  void CheckCancelled() const {
    if (observer_ != nullptr && observer_->cancel != nullptr && observer_->cancel->IsCancelled()) {
      throw CancelledError("the enhancement of a " + std::to_string(width_) + "x" +
                           std::to_string(height_) + " picture was cancelled");
    }
  }
  // The buffer holds the result.
  void Finish() {
    done_ = total_;
    Report();
  }

 private:
  void Report() const {
    if (observer_ != nullptr && observer_->progress) observer_->progress(done_, total_);
  }

  const EnhancementObserver* observer_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  std::int32_t width_;
  std::int32_t height_;
};

}  // namespace retinex
