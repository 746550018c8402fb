#include "cli/job_runner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace cli {

void RunJobs(const std::vector<Job>& jobs, int threads, const IsAnInput& isAnInput,
             const std::function<void(std::size_t index, const JobResult& result)>& done) {
  std::atomic<std::size_t> next{0};
  std::mutex doneMutex;
  const auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      const JobResult result = RunJob(jobs[i], isAnInput);
      const std::lock_guard lock(doneMutex);
      done(i, result);
    }
  };
  const std::size_t count =
      std::min(jobs.size(), static_cast<std::size_t>(std::max(threads, 1)));
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < count; ++t) workers.emplace_back(work);
  work();  // this thread takes part too
  for (std::thread& worker : workers) worker.join();
}

}  // namespace cli
