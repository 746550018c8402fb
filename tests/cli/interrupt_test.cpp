// Ctrl+C and termination of the tool, and its progress on a terminal: a signal during the
// enhancement ends the tool promptly with 128 + the signal's number and leaves no file, not even a
// temporary one; a batch interrupted at any moment leaves only complete outputs; a signal while the
// tool ends does no harm; on a terminal a long enhancement shows its percentage and a batch counts
// enhanced and failed pictures.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/tool_runner.h"
#include "picture/bmp_writer.h"
#include "picture/temp_dir.h"

extern char** environ;

namespace {

using fixtures::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void WriteNoisyBmp(const std::string& path, int width, int height, unsigned seed) {
  fixtures::IndexedPicture p;
  p.width = width;
  p.height = height;
  std::mt19937 random(seed);
  for (int i = 0; i < 64; ++i) {
    p.palette.push_back({static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                         static_cast<std::uint8_t>(random())});
  }
  p.index = [](int x, int y) { return (x * 7 + y * 13 + x * y) % 64; };
  fixtures::WriteFile(path, fixtures::EncodeBmp(p, fixtures::BmpForm::Rgb24, false));
}

// The tool started with `args`, stdout into a file and stderr into `stderrFd`.
pid_t Start(const std::vector<std::string>& args, const std::string& stdoutFile, int stderrFd) {
  std::vector<std::string> all = {RETINEX_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0) << "cannot start the tool";
  return error == 0 ? pid : -1;
}

// The exit status, or -1 when the process did not end within `limit` (it is then killed).
int Wait(pid_t pid, std::chrono::milliseconds limit) {
  const Clock::time_point end = Clock::now() + limit;
  int raw = 0;
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
}

std::vector<std::string> FilesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadText(const std::string& path) {
  const std::vector<std::uint8_t> bytes = fixtures::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

TEST(ToolInterruption, ASignalDuringTheEnhancementEndsItPromptlyLeavingNoFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "in");
  std::filesystem::create_directory(dir.Path() / "out");
  WriteNoisyBmp(dir.File("in/big.bmp"), 600, 400, 1);
  struct Case {
    int signal;
    int status;
    const char* word;
  };
  for (const Case c : {Case{SIGINT, 130, "interrupted"}, Case{SIGTERM, 143, "terminated"}}) {
    for (const char* format : {"big.png", "big.bmp"}) {
      const int err = ::open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // 100000 iterations: minutes of work, so the signal always comes during the enhancement.
      const pid_t pid = Start({"-n", "100000", dir.File("in/big.bmp"), dir.File(std::string("out/") + format)},
                              dir.File("stdout"), err);
      ::close(err);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(700ms);
      ::kill(pid, c.signal);
      const int status = Wait(pid, 20s);
      EXPECT_EQ(status, c.status) << c.word << ": " << ReadText(dir.File("stderr"));
      EXPECT_NE(ReadText(dir.File("stderr")).find(std::string("retinex: ") + c.word),
                std::string::npos) << ReadText(dir.File("stderr"));
      EXPECT_EQ(FilesIn(dir.Path() / "out"), std::vector<std::string>{}) << c.word;
    }
  }
}

// A signal that comes while the tool is ending, after its work is done, ends it as finished or as
// interrupted, never with a crash (the thread that takes the signals once wrote into the program's
// state after it was gone). The signals are sent across the end of a short run.
TEST(ToolInterruption, ASignalWhileTheToolEndsIsHarmless) {
  TempDir dir;
  WriteNoisyBmp(dir.File("small.bmp"), 64, 48, 3);
  const std::vector<std::string> args = {"-n", "1", dir.File("small.bmp"), dir.File("small.png")};
  const int err = ::open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err, 0);
  // How long a whole run takes here.
  const Clock::time_point started = Clock::now();
  const pid_t first = Start(args, dir.File("stdout"), err);
  ASSERT_GT(first, 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(first, &raw, 0), first);
  const auto run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << ReadText(dir.File("stderr"));
  for (int k = 0; k < 60; ++k) {
    const auto delay = run * (50 + k) / 80;  // from 0.6 to 1.4 times a run
    const pid_t pid = Start(args, dir.File("stdout"), err);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGINT);
    const int status = Wait(pid, 30s);
    EXPECT_TRUE(status == 0 || status == 130 || status == 1000 + SIGINT)
        << delay.count() << " us of " << run.count() << ": " << status;
  }
  ::close(err);
}

TEST(ToolInterruption, ABatchInterruptedAtAnyMomentLeavesOnlyCompleteOutputs) {
  TempDir dir;
  std::vector<std::string> args = {"-n", "8", "-j", "1", "--json", "-o", dir.File("out")};
  for (int i = 0; i < 10; ++i) {
    const std::string input = dir.File("p" + std::to_string(i) + ".bmp");
    WriteNoisyBmp(input, 500, 300 + i, static_cast<unsigned>(i));
    args.push_back(input);
  }
  for (const auto delay : {0ms, 60ms, 150ms, 300ms, 500ms, 800ms}) {
    std::filesystem::remove_all(dir.Path() / "out");
    const int err = ::open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = Start(args, dir.File("stdout"), err);
    ::close(err);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGINT);
    const int status = Wait(pid, 30s);
    const std::string what = std::to_string(delay.count()) + " ms";
    // Finished, interrupted, or (a signal that came while the program was still starting, before
    // it took charge of signals) ended by the signal itself with nothing written yet.
    EXPECT_TRUE(status == 130 || status == 0 || status == 1000 + SIGINT) << what << ": " << status;
    // Every output there is complete, and reported as done; no temporary file is left.
    const std::string results = ReadText(dir.File("stdout"));
    if (!std::filesystem::exists(dir.Path() / "out")) continue;  // interrupted before any output
    for (const std::string& name : FilesIn(dir.Path() / "out")) {
      ASSERT_TRUE(std::regex_match(name, std::regex(R"(p\d\.png)"))) << what << ": " << name;
      const int index = name[1] - '0';
      const QImage written(QString::fromStdString((dir.Path() / "out" / name).string()));
      EXPECT_EQ(written.height(), 300 + index) << what << ": " << name;
      EXPECT_NE(results.find("/" + name + "\",\"width\":500"), std::string::npos)
          << what << ": " << name << " is not reported";
    }
  }
}

// A pseudo-terminal for the tool's stderr: what the tool draws on it is read from the master.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  bool Ok() const { return slave_ >= 0; }
  int Slave() const { return slave_; }
  // Reads what is there, waiting up to `wait` for something.
  std::string Read(std::chrono::milliseconds wait) {
    std::string text;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0 && (p.revents & POLLIN)) {
      char buffer[4096];
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      wait = 0ms;
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(ToolProgress, OnATerminalALongEnhancementShowsItsPercentageAndABatchItsCounts) {
  TempDir dir;
  Terminal terminal;
  if (!terminal.Ok()) GTEST_SKIP() << "no pseudo-terminal can be opened here";
  WriteNoisyBmp(dir.File("big.bmp"), 600, 400, 2);
  fixtures::WriteFile(dir.File("bad.bmp"), {'B', 'M', 0});
  const pid_t pid = Start({"-n", "100000", "-j", "1", "-o", dir.File("out"), dir.File("bad.bmp"),
                           dir.File("big.bmp")},
                          dir.File("stdout"), terminal.Slave());
  ASSERT_GT(pid, 0);
  // Wait (up to 20 s) until a percentage has been drawn.
  std::string shown;
  const std::regex percentage(R"(retinex: \[1/2\] 0 enhanced, 1 failed; enhancing \d+%)");
  for (const Clock::time_point end = Clock::now() + 20s;
       Clock::now() < end && !std::regex_search(shown, percentage);) {
    shown += terminal.Read(200ms);
  }
  ::kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid, 20s), 130);
  shown += terminal.Read(200ms);
  EXPECT_TRUE(std::regex_search(shown, percentage)) << shown;
  // The failure was printed on a line of its own, the status line cleared before it.
  EXPECT_NE(shown.find("\r\033[Kretinex: " + dir.File("bad.bmp")), std::string::npos) << shown;
  EXPECT_NE(shown.find("retinex: 2 pictures: 0 enhanced, 1 failed, 1 not done"), std::string::npos)
      << shown;
}

}  // namespace
