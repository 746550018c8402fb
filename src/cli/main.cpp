// retinex: enhances picture files with the Frankle-McCann Retinex from the command line.

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_options.h"
#include "cli/enhance_job.h"
#include "cli/job_runner.h"
#include "cli/result_lines.h"
#include "platform/screen_metrics.h"

namespace {

// Qt's decoders report recoverable damage (a truncated JPEG shown in part) as warnings on
// stderr; the tool's stderr is for one line per failed picture, so only Qt's critical and fatal
// messages get through.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg || type == QtFatalMsg) {
    std::fprintf(stderr, "retinex: %s\n", message.toLocal8Bit().constData());
  }
}

// A file's identity (device and inode), so the same file under another name is recognised.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

// "[3/10] pictures done" on the terminal's stderr, redrawn in place.
class ProgressLine {
 public:
  ProgressLine(std::size_t total, bool enabled) : total_(total), enabled_(enabled) {}
  void Show(std::size_t done) {
    if (!enabled_) return;
    std::fprintf(stderr, "\r\033[K[%zu/%zu] pictures enhanced", done, total_);
    std::fflush(stderr);
    shown_ = true;
  }
  void Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  std::size_t total_;
  bool enabled_;
  bool shown_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(QuietQtMessages);
  const cli::ParsedCommandLine parsed = cli::ParseCommandLine(argc, argv);
  if (!parsed.options) return parsed.exitStatus;
  const cli::Options& options = *parsed.options;

  // Pictures import at their own pixel size: the window's default screen density.
  platform::SetTwipsPerPixel(platform::kDefaultTwipsPerPixel, platform::kDefaultTwipsPerPixel);

  std::vector<cli::Job> jobs;
  std::set<std::pair<dev_t, ino_t>> inputs;
  for (std::size_t i = 0; i < options.inputs.size(); ++i) {
    jobs.push_back({options.inputs[i], options.outputs[i], options.formats[i], options.iterations,
                    options.quality, options.maxPixels});
    if (const auto identity = FileIdentity(options.inputs[i])) inputs.insert(*identity);
  }
  const cli::IsAnInput isAnInput = [&inputs](const std::string& path) {
    const auto identity = FileIdentity(path);
    return identity && inputs.count(*identity) > 0;
  };

  // Results are printed in the order of the inputs, each as soon as those before it are done.
  std::vector<std::optional<cli::JobResult>> results(jobs.size());
  std::size_t nextToPrint = 0;
  std::size_t finished = 0;
  bool anyFailed = false;
  ProgressLine progress(jobs.size(), jobs.size() > 1 && !options.quiet && ::isatty(STDERR_FILENO));
  progress.Show(0);
  cli::RunJobs(jobs, options.jobs, isAnInput, [&](std::size_t index, const cli::JobResult& result) {
    results[index] = result;
    ++finished;
    progress.Clear();
    for (; nextToPrint < jobs.size() && results[nextToPrint]; ++nextToPrint) {
      const cli::Job& job = jobs[nextToPrint];
      const cli::JobResult& r = *results[nextToPrint];
      if (!r.ok) {
        anyFailed = true;
        std::fprintf(stderr, "retinex: %s\n", r.error.c_str());
      } else if (!r.warning.empty() && !options.quiet) {
        std::fprintf(stderr, "retinex: warning: %s\n", r.warning.c_str());
      }
      if (options.json) {
        std::printf("%s\n", cli::JsonLine(job, r).c_str());
      } else if (r.ok && !options.quiet) {
        std::printf("%s\n", cli::SuccessLine(job, r).c_str());
      }
      std::fflush(stdout);
      std::fflush(stderr);
    }
    if (finished < jobs.size()) progress.Show(finished);
  });
  return anyFailed ? 1 : 0;
}
