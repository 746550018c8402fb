#pragma once
// Runs jobs on a few threads at once. Each job's result is handed to `done` (called under a lock,
// one call at a time) as soon as the job ends.
#include <cstddef>
#include <functional>
#include <vector>

#include "cli/enhance_job.h"

namespace cli {

void RunJobs(const std::vector<Job>& jobs, int threads, const IsAnInput& isAnInput,
             const std::function<void(std::size_t index, const JobResult& result)>& done);

}  // namespace cli
