// retinex: enhances picture files with the Frankle-McCann Retinex from the command line.

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli_options.h"
#include "cli/enhance_job.h"
#include "cli/job_runner.h"
#include "cli/result_lines.h"
#include "cli/terminal_text.h"
#include "base/image_plugins.h"
#include "codecs/qt_codecs.h"
#include "io/atomic_file.h"
#include "platform/screen_metrics.h"
#include "retinex/enhancement_observer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Qt's decoders report recoverable damage (a truncated JPEG shown in part) as warnings on
// stderr; the tool's stderr is for one line per failed picture, so only Qt's critical and fatal
// messages get through.
void ReportQtMessage(const std::string& message) {
  std::fprintf(stderr, "retinex: %s\n", cli::EscapeForTerminal(message).c_str());
}

// A standard stream the tool was started without (closed) would be taken by the first file it
// opens, and the result lines would go into a picture. Each closed one is held by /dev/null opened
// for reading only, so writing to it fails (and the tool says so) instead.
void HoldClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int held = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (held >= 0 && held != fd) {
        ::dup2(held, fd);
        ::close(held);
      }
    }
  }
}

// SIGINT and SIGTERM are taken by one thread (blocked everywhere else, set before any other thread
// starts), which raises the cancellation: the enhancement stops at its next pass, a writing stops
// and removes its temporary file, and the tool exits with 128 + the signal's number.
class Interruption {
 public:
  Interruption() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    std::thread([this] {
      int signal = 0;
      while (sigwait(&signals_, &signal) != 0) {
      }
      signal_.store(signal);
      token_.Cancel();
    }).detach();
  }
  const retinex::CancellationToken* Token() const { return &token_; }
  int Signal() const { return signal_.load(); }

 private:
  sigset_t signals_;
  retinex::CancellationToken token_;
  std::atomic<int> signal_{0};
};

// A file's identity (device and inode), so the same file under another name is recognised.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

// The status line on a terminal's stderr, redrawn in place: with several pictures the counts
// ("[3/10] 2 enhanced, 1 failed"), and for an enhancement that has run longer than a second its
// percentage. Lines printed meanwhile clear it first.
class StatusLine {
 public:
  StatusLine(std::size_t total, bool enabled) : total_(total), enabled_(enabled) {}

  void Counts(std::size_t enhanced, std::size_t failed) {
    const std::lock_guard lock(mutex_);
    enhanced_ = enhanced;
    failed_ = failed;
    if (enabled_) Draw();
  }
  void Progress(std::size_t index, std::int64_t done, std::int64_t total) {
    if (!enabled_) return;
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    auto [it, inserted] = running_.try_emplace(index, Running{now, 0});
    it->second.percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
    if (done >= total) running_.erase(it);
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
    Draw();
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    ClearLocked();
  }

 private:
  struct Running {
    Clock::time_point start;
    int percent;
  };
  void ClearLocked() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }
  void Draw() {
    lastDraw_ = Clock::now();
    std::string text;
    if (total_ > 1) {
      text = "[" + std::to_string(enhanced_ + failed_) + "/" + std::to_string(total_) + "] " +
             std::to_string(enhanced_) + " enhanced, " + std::to_string(failed_) + " failed";
    }
    std::string percents;
    for (const auto& [index, running] : running_) {
      if (lastDraw_ - running.start < std::chrono::seconds(1)) continue;
      percents += (percents.empty() ? "" : " ") + std::to_string(running.percent) + "%";
    }
    if (!percents.empty()) text += (text.empty() ? "enhancing " : "; enhancing ") + percents;
    if (text.empty()) {
      ClearLocked();
      return;
    }
    std::fprintf(stderr, "\r\033[Kretinex: %s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  std::mutex mutex_;
  std::size_t total_;
  bool enabled_;
  bool shown_ = false;
  std::size_t enhanced_ = 0;
  std::size_t failed_ = 0;
  std::map<std::size_t, Running> running_;
  Clock::time_point lastDraw_{};
};

// The result lines on stdout; the first failure to write them (a full disk, a closed pipe or
// stream) is kept, so the tool can say so and exit 1.
class ResultOutput {
 public:
  void Line(const std::string& text) {
    if (std::fputs(text.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF ||
        std::fflush(stdout) != 0) {
      if (error_ == 0) error_ = errno != 0 ? errno : EIO;
    }
  }
  int Error() const { return error_; }

 private:
  int error_ = 0;
};

}  // namespace

// Every picture takes buffers of tens or hundreds of megabytes (the decoded picture, the image
// buffer, the enhancement's working arrays, the encoded file). By default the C library maps each
// from the system and unmaps it when freed, so the system clears fresh pages for every picture
// again: a third of a batch's page faults and system time. Kept in the heap and reused instead
// (the tool's memory stays at its peak until it exits, which a batch reaches anyway).
static void ReuseLargeBuffers() {
  constexpr int kGiB = 1 << 30;
  ::mallopt(M_MMAP_THRESHOLD, kGiB);
  ::mallopt(M_TRIM_THRESHOLD, kGiB);
}

int main(int argc, char** argv) {
  ReuseLargeBuffers();
  HoldClosedStandardStreams();
  // A closed pipe on stdout is a failure to report, not a reason to die silently.
  ::signal(SIGPIPE, SIG_IGN);
  // Never destroyed (kept by a static, so leak checkers see it held): its thread may take a signal
  // while the program is ending, after main has returned, and then writes into it.
  static Interruption* const kept = new Interruption;
  Interruption& interruption = *kept;
  const Clock::time_point start = Clock::now();
  codecs::QuietQtMessages(ReportQtMessage);
  const cli::ParsedCommandLine parsed = cli::ParseCommandLine(argc, argv);
  if (!parsed.options) return parsed.exitStatus;
  const cli::Options& options = *parsed.options;

  // Qt's image-format plugins, and what Qt keeps for them until the process ends, are made on
  // this (the main) thread, and only when a picture is read or written by Qt (see
  // base/image_plugins.h): the jobs run on another thread while this one serves that request.
  retinex::MainThreadOnce imagePlugins([] { codecs::Qt().MakePlugins(); });
  retinex::InstallImagePluginMaker(&imagePlugins);
  struct Uninstall {
    ~Uninstall() { retinex::InstallImagePluginMaker(nullptr); }
  } uninstall;

  // Pictures import at their own pixel size: the window's default screen density.
  platform::SetTwipsPerPixel(platform::kDefaultTwipsPerPixel, platform::kDefaultTwipsPerPixel);

  std::vector<cli::Job> jobs;
  std::set<std::pair<dev_t, ino_t>> inputs;
  for (std::size_t i = 0; i < options.inputs.size(); ++i) {
    jobs.push_back({options.inputs[i], options.outputs[i], options.formats[i], options.iterations,
                    options.quality, options.pngCompression, options.maxPixels});
    if (const auto identity = FileIdentity(options.inputs[i])) inputs.insert(*identity);
  }
  const cli::IsAnInput isAnInput = [&inputs](const std::string& path) {
    const auto identity = FileIdentity(path);
    return identity && inputs.count(*identity) > 0;
  };

  // Results are printed in the order of the inputs, each as soon as those before it are done.
  std::vector<std::optional<cli::JobResult>> results(jobs.size());
  std::size_t nextToPrint = 0;
  std::size_t enhanced = 0, failed = 0, notDone = 0;
  ResultOutput out;
  StatusLine status(jobs.size(), !options.quiet && ::isatty(STDERR_FILENO));
  status.Counts(0, 0);
  cli::RunControl control;
  control.cancel = interruption.Token();
  control.progress = [&status](std::size_t index, std::int64_t done, std::int64_t total) {
    status.Progress(index, done, total);
  };
  const auto runJobs = [&] {
    cli::RunJobs(jobs, options.jobs, isAnInput, control,
                 [&](std::size_t index, const cli::JobResult& result) {
      results[index] = result;
      status.Clear();
      for (; nextToPrint < jobs.size() && results[nextToPrint]; ++nextToPrint) {
        const cli::Job& job = jobs[nextToPrint];
        const cli::JobResult& r = *results[nextToPrint];
        if (r.cancelled) {
          ++notDone;
          continue;
        }
        if (r.ok) {
          ++enhanced;
          if (!r.warning.empty() && !options.quiet) {
            std::fprintf(stderr, "retinex: warning: %s\n", cli::EscapeForTerminal(r.warning).c_str());
            std::fflush(stderr);
          }
        } else {
          ++failed;
          std::fprintf(stderr, "retinex: %s\n", cli::EscapeForTerminal(r.error).c_str());
          std::fflush(stderr);
        }
        if (options.json) {
          out.Line(cli::JsonLine(job, r));
        } else if (r.ok && !options.quiet) {
          out.Line(cli::SuccessLine(job, r));
        }
      }
      status.Counts(enhanced, failed);
    });
  };
  std::optional<std::thread> running;
  try {
    running.emplace([&] {
      runJobs();
      imagePlugins.Stop();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the plugins are made now and the jobs run here.
    imagePlugins.Need();
    runJobs();
  }
  if (running) {
    imagePlugins.Serve();
    running->join();
  }
  status.Clear();

  const int signal = interruption.Signal();
  if (jobs.size() > 1 && !options.quiet && !options.json) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s",
                  std::chrono::duration<double>(Clock::now() - start).count());
    std::string summary = std::to_string(jobs.size()) + " pictures: " + std::to_string(enhanced) +
                          " enhanced, " + std::to_string(failed) + " failed";
    if (notDone > 0) summary += ", " + std::to_string(notDone) + " not done";
    std::fprintf(stderr, "retinex: %s, %s\n", summary.c_str(), seconds);
  }
  if (signal != 0) {
    std::fprintf(stderr, "retinex: %s: stopped; unfinished outputs were not written\n",
                 signal == SIGINT ? "interrupted" : "terminated");
    return 128 + signal;
  }
  if (out.Error() != 0) {
    std::fprintf(stderr, "retinex: cannot write the results to the standard output: %s\n",
                 io::SystemReason(out.Error()).c_str());
    return 1;
  }
  return failed > 0 ? 1 : 0;
}
