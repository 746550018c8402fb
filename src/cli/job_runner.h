#pragma once
// Runs a batch of jobs as a pipeline: one thread reads pictures (in the order given), `threads`
// threads enhance them, one thread writes them, so the reading and writing of one picture overlap
// the enhancement of another. At most threads + 2 pictures are held at once (three with one
// thread: one being read, one enhanced, one written). Each job's result is handed to `done`
// (called under a lock, one call at a time) as soon as the job ends.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cli/enhance_job.h"
#include "retinex/enhancement_observer.h"

namespace cli {

struct RunControl {
  // Raised to stop the batch: the enhancements and writings under way stop (leaving no files),
  // pictures not yet started are not started; their results come back marked cancelled.
  const retinex::CancellationToken* cancel = nullptr;
  // Progress of the enhancement of job `index`: passes done of total (see EnhancementObserver).
  // Called on the enhancing thread; may be empty.
  std::function<void(std::size_t index, std::int64_t done, std::int64_t total)> progress;
};

void RunJobs(const std::vector<Job>& jobs, int threads, const IsAnInput& isAnInput,
             const RunControl& control,
             const std::function<void(std::size_t index, const JobResult& result)>& done);

}  // namespace cli
