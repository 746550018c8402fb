// Every bad file a user can pick, through the command-line tool: a refused file gives exit 1, one
// line naming the file and the reason, and no output; a file that must load gives its picture.
// The crafted hostile files are refused from their headers: the tool's peak memory stays small.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include <filesystem>

#include "cli/tool_runner.h"
#include "robustness/bad_inputs.h"

namespace {

using fixtures::BadInput;
using fixtures::Retinex;
using fixtures::TempDir;
using fixtures::ToolRun;

// Runs the tool directly (no shell between), in `cwd` when given, and reports its peak resident
// memory as the system measured it.
struct MeasuredRun {
  ToolRun run;
  long peakKiB = 0;
};

MeasuredRun RetinexMeasured(const TempDir& dir, const std::vector<std::string>& args, const std::string& cwd = "") {
  const std::string outFile = dir.File("stdout.txt"), errFile = dir.File("stderr.txt");
  std::vector<std::string> all = {RETINEX_TOOL};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  MeasuredRun measured;
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
    ADD_FAILURE() << "cannot run the tool";
    return measured;
  }
  measured.run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  measured.peakKiB = usage.ru_maxrss;
  const auto read = [](const std::string& path) {
    const std::vector<std::uint8_t> bytes = fixtures::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  };
  measured.run.out = read(outFile);
  measured.run.err = read(errFile);
  return measured;
}

TEST(BadInputsInTheTool, EachIsRefusedWithAReasonOrLoads) {
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);  // the unprivileged run writes its output here too
  const std::string unprivileged = fixtures::UnprivilegedPrefix();
  for (const BadInput& c : fixtures::MakeBadInputs(dir)) {
    const std::string output = dir.File("result.png");
    std::string prefix;
    if (c.needsUnprivilegedUser) {
      if (::geteuid() == 0 && unprivileged.empty()) {
        ADD_FAILURE() << "running as root without setpriv: cannot check '" << c.name << "'";
        continue;
      }
      prefix = unprivileged;
    }
    const ToolRun run = Retinex(dir, {"-n", "1", c.path, output}, prefix);
    if (c.loads) {
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
      const QImage written(QString::fromStdString(output));
      EXPECT_EQ(written.width(), c.width) << c.name;
      EXPECT_EQ(written.height(), c.height) << c.name;
      if (c.warning.empty()) {
        EXPECT_EQ(run.err, "") << c.name;
      } else {
        // One line on stderr, beginning "warning:" after the tool's name and naming the file.
        ASSERT_EQ(run.ErrLines().size(), 1u) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.rfind("retinex: warning: " + c.path + ": ", 0), 0u) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.warning), std::string::npos) << c.name << ": " << run.err;
      }
    } else {
      EXPECT_EQ(run.status, 1) << c.name;
      ASSERT_EQ(run.ErrLines().size(), 1u) << c.name << ": " << run.err;
      EXPECT_NE(run.err.find(c.path), std::string::npos) << c.name << ": " << run.err;
      EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
      EXPECT_FALSE(std::filesystem::exists(output)) << c.name << " left an output behind";
    }
    std::filesystem::remove(output);
  }
}

// Each crafted file claims gigabytes of pixels in a few bytes: refused from its header, the tool
// never comes near the memory the header asks for.
TEST(BadInputsInTheTool, HostileFilesCostLittleMemory) {
  TempDir dir;
  constexpr long kMostKiB = 400 * 1024;
  for (const BadInput& c : fixtures::MakeBadInputs(dir)) {
    if (!c.hostile) continue;
    const std::string output = dir.File("result.bmp");
    const MeasuredRun measured = RetinexMeasured(dir, {"-n", "1", c.path, output});
    EXPECT_EQ(measured.run.status, 1) << c.name << ": " << measured.run.err;
    EXPECT_NE(measured.run.err.find(c.reason), std::string::npos) << c.name << ": " << measured.run.err;
    EXPECT_LT(measured.peakKiB, kMostKiB) << c.name;
    EXPECT_FALSE(std::filesystem::exists(output)) << c.name;
  }
}

TEST(BadInputsInTheTool, WarningsReachJson) {
  TempDir dir;
  for (const BadInput& c : fixtures::MakeBadInputs(dir)) {
    if (!c.loads || c.warning.empty()) continue;
    const ToolRun run = Retinex(dir, {"--json", "-n", "1", c.path, dir.File("result.png")});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    ASSERT_EQ(run.OutLines().size(), 1u) << run.out;
    EXPECT_NE(run.out.find(",\"warning\":\"" + c.path + ": " ), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.warning), std::string::npos) << run.out;
  }
}

TEST(BadInputsInTheTool, MaxPixelsLowersOrRaisesTheLimit) {
  TempDir dir;
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(qRgb(90, 120, 30));
  const std::string input = dir.File("picture.png");
  ASSERT_TRUE(image.save(QString::fromStdString(input), "png"));
  const std::string output = dir.File("out.png");

  const ToolRun tight = Retinex(dir, {"--max-pixels", "1199", "-n", "1", input, output});
  EXPECT_EQ(tight.status, 1);
  ASSERT_EQ(tight.ErrLines().size(), 1u) << tight.err;
  EXPECT_NE(tight.err.find(input + ": too large: 40x30 pixels (1200) are more than the limit of 1199 pixels"),
            std::string::npos) << tight.err;
  EXPECT_FALSE(std::filesystem::exists(output));

  EXPECT_EQ(Retinex(dir, {"--max-pixels", "1200", "-n", "1", input, output}).status, 0);
  for (const char* bad : {"0", "-5", "many"}) {
    EXPECT_EQ(Retinex(dir, {"--max-pixels", bad, input, output}).status, 2) << bad;
  }
}

// Names are the system's bytes: a name that is not UTF-8 loads, and a name beginning with ':' is
// a file in the current folder, never a resource built into the program.
TEST(BadInputsInTheTool, OddNamesAreFiles) {
  TempDir dir;
  QImage image(6, 5, QImage::Format_RGB32);
  image.fill(qRgb(10, 200, 30));
  ASSERT_TRUE(image.save(QString::fromStdString(dir.File("source.png")), "png"));
  const std::vector<std::uint8_t> png = fixtures::ReadFile(dir.File("source.png"));

  const std::string latin1 = dir.File("\xe9t\xe9.png");
  fixtures::WriteFile(latin1, png);
  const ToolRun run = Retinex(dir, {"-n", "1", latin1, dir.File("out.bmp")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(QImage(QString::fromStdString(dir.File("out.bmp"))).width(), 6);

  fixtures::WriteFile(dir.File(":a.png"), png);
  const MeasuredRun colon = RetinexMeasured(dir, {"-n", "1", ":a.png", "colon.bmp"}, dir.Path().string());
  EXPECT_EQ(colon.run.status, 0) << colon.run.err;
  EXPECT_EQ(QImage(QString::fromStdString(dir.File("colon.bmp"))).height(), 5);
}

}  // namespace
