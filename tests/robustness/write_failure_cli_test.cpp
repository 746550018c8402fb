// Writing that fails, through the tool: a full disk or a failing flush keeps the old output byte
// for byte and says the system's reason, names at the file-name limit can be replaced, results that cannot be
// written to stdout make the exit status 1, and an output folder that cannot be written is found
// before the enhancement is spent.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cli/tool_runner.h"
#include "picture/bmp_writer.h"
#include "picture/temp_dir.h"

namespace {

using fixtures::Quote;
using fixtures::Retinex;
using fixtures::TempDir;
using fixtures::ToolRun;

int Shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string ReadText(const std::string& path) {
  const std::vector<std::uint8_t> bytes = fixtures::ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

// A picture of noise, so its PNG is about as large as its BMP.
void WriteNoisyBmp(const std::string& path, int side) {
  fixtures::IndexedPicture p;
  p.width = side;
  p.height = side;
  std::mt19937 random(3);
  for (int i = 0; i < 256; ++i) {
    p.palette.push_back({static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                         static_cast<std::uint8_t>(random())});
  }
  std::vector<int> indices(static_cast<std::size_t>(side) * side);
  for (int& index : indices) index = static_cast<int>(random() % 256);
  p.index = [indices, side](int x, int y) { return indices[static_cast<std::size_t>(y) * side + x]; };
  fixtures::WriteFile(path, fixtures::EncodeBmp(p, fixtures::BmpForm::Rgb24, false));
}

// How this process can mount a small tmpfs that nobody else sees: in a new user and mount
// namespace (any user, where the kernel allows it), or in a new mount namespace as root.
std::string PrivateMountPrefix() {
  if (Shell("unshare -rm true >/dev/null 2>&1") == 0) return "unshare -rm ";
  if (Shell("unshare -m true >/dev/null 2>&1") == 0) return "unshare -m ";
  return "";
}

TEST(WriteFailuresInTheTool, AFullDiskKeepsTheOldOutputAndSaysWhy) {
  const std::string prefix = PrivateMountPrefix();
  if (prefix.empty()) {
    GTEST_SKIP() << "cannot mount a private tmpfs here (no user or mount namespaces allowed)";
  }
  TempDir dir;
  WriteNoisyBmp(dir.File("noise.bmp"), 120);  // about 43 KB as BMP or PNG
  const std::string old = "an older result, kept byte for byte\n";
  fixtures::WriteFile(dir.File("old"), {old.begin(), old.end()});
  std::filesystem::create_directory(dir.Path() / "disk");
  // The whole scenario runs inside the namespace, where the tmpfs exists; what is to be checked
  // is copied out to the test's folder.
  const std::string script = R"(
set -e
disk=$1 tool=$2 input=$3 output=$4 room=$5 results=$6
mount -t tmpfs -o size=256k tmpfs "$disk"
cp "$results/old" "$disk/$output"
dd if=/dev/zero of="$disk/fill" bs=4096 2>/dev/null || true
size=$(stat -c %s "$disk/fill")
truncate -s $((size - room)) "$disk/fill"
set +e
"$tool" "$input" "$disk/$output" >"$results/stdout" 2>"$results/stderr"
echo $? >"$results/status"
cp "$disk/$output" "$results/after"
ls -A "$disk" >"$results/listing"
)";
  fixtures::WriteFile(dir.File("scenario.sh"), {script.begin(), script.end()});
  for (const std::string output : {"old.png", "old.bmp"}) {
    for (const int room : {0, 8192}) {  // no room at all, or room for a part of the file
      const std::string what = output + " with " + std::to_string(room) + " bytes free";
      const int shell = Shell(prefix + "sh " + Quote(dir.File("scenario.sh")) + " " +
                              Quote((dir.Path() / "disk").string()) + " " + Quote(RETINEX_TOOL) +
                              " " + Quote(dir.File("noise.bmp")) + " " + output + " " +
                              std::to_string(room) + " " + Quote(dir.Path().string()));
      ASSERT_EQ(shell, 0) << what << ": the scenario could not be set up";
      EXPECT_EQ(ReadText(dir.File("status")), "1\n") << what;
      const std::vector<std::string> errors = ToolRun::Lines(ReadText(dir.File("stderr")));
      ASSERT_EQ(errors.size(), 1u) << what << ": " << ReadText(dir.File("stderr"));
      EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
      EXPECT_NE(errors[0].find(output), std::string::npos) << errors[0];
      EXPECT_EQ(ReadText(dir.File("stdout")), "") << what;
      EXPECT_EQ(ReadText(dir.File("after")), old) << what << ": the old output was changed";
      EXPECT_EQ(ReadText(dir.File("listing")), "fill\n" + output + "\n")
          << what << ": a temporary file was left behind";
    }
  }
}

// A large output is flushed to the disk in parts while it is written (fdatasync), and whole at the
// end (fsync). A failure of either is the write's failure.
TEST(WriteFailuresInTheTool, AFlushThatFailsKeepsTheOldOutputAndSaysWhy) {
  TempDir dir;
  WriteNoisyBmp(dir.File("noise.bmp"), 2000);  // a PNG of several MB, flushed in parts
  const std::string old = "an older result, kept byte for byte\n";
  for (const std::string call : {"fdatasync", "fsync"}) {
    fixtures::WriteFile(dir.File("out.png"), {old.begin(), old.end()});
    const ToolRun run = Retinex(
        dir, {"-n", "1", dir.File("noise.bmp"), dir.File("out.png")},
        "LD_PRELOAD=" + Quote(FAILING_FLUSH) + " RETINEX_TEST_FAILING_FLUSH=" + call +
            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ");
    EXPECT_EQ(run.status, 1) << call;
    const std::vector<std::string> errors = ToolRun::Lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << call << ": " << run.err;
    EXPECT_NE(errors[0].find("out.png: flushing to the disk failed: Input/output error"),
              std::string::npos) << call << ": " << errors[0];
    EXPECT_EQ(ReadText(dir.File("out.png")), old) << call << ": the old output was changed";
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << call << ": " << entry.path() << " was left";
    }
  }
}

TEST(WriteFailuresInTheTool, OutputNamesAtTheFileNameLimitCanBeReplaced) {
  TempDir dir;
  WriteNoisyBmp(dir.File("in.bmp"), 8);
  for (std::size_t length = 249; length <= 255; ++length) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    const std::string output = dir.File(name);
    for (int round = 0; round < 2; ++round) {  // made once, then replaced
      const ToolRun run = Retinex(dir, {"-n", "1", dir.File("in.bmp"), output});
      ASSERT_EQ(run.status, 0) << length << " bytes, round " << round << ": " << run.err;
    }
    EXPECT_EQ(QImage(QString::fromStdString(output)).width(), 8);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path())) ++files;
    EXPECT_EQ(files, 2u) << length << " bytes: something besides the input and the output";
    std::filesystem::remove(output);
  }
}

TEST(WriteFailuresInTheTool, ResultsThatCannotReachStdoutExitOne) {
  TempDir dir;
  WriteNoisyBmp(dir.File("in.bmp"), 8);
  struct Case {
    std::string redirect;
    std::string reason;
  };
  const Case cases[] = {{">/dev/full", "No space left on device"},
                        {">&-", "Bad file descriptor"}};
  for (const Case& c : cases) {
    for (const std::string mode : {"", "--json"}) {
      const std::string what = c.redirect + " " + mode;
      const std::string output = dir.File("out.png");
      const int status = Shell(Quote(RETINEX_TOOL) + " " + mode + " -n 1 " +
                               Quote(dir.File("in.bmp")) + " " + Quote(output) + " " + c.redirect +
                               " 2>" + Quote(dir.File("stderr")));
      EXPECT_EQ(status, 1) << what;
      const std::string err = ReadText(dir.File("stderr"));
      EXPECT_NE(err.find("retinex: cannot write the results to the standard output: " + c.reason),
                std::string::npos) << what << ": " << err;
      // The picture itself is complete: only its report was lost.
      EXPECT_EQ(QImage(QString::fromStdString(output)).width(), 8) << what;
      std::filesystem::remove(output);
    }
  }
}

TEST(WriteFailuresInTheTool, AnOutputFolderThatCannotBeWrittenIsFoundBeforeTheEnhancement) {
  TempDir dir;
  // At 100000 iterations this picture would take minutes to enhance; the refusal comes at once.
  WriteNoisyBmp(dir.File("in.bmp"), 300);
  fixtures::WriteFile(dir.File("a-file"), {'x'});
  struct Case {
    std::string output;
    std::string reason;
  };
  const Case cases[] = {{dir.File("missing/out.png"), "No such file or directory"},
                        {dir.File("a-file/out.png"), "not a directory"},
                        {dir.Path().string(), "OUTPUT must end in"}};
  for (const Case& c : cases) {
    const int status = Shell("timeout 60 " + Quote(RETINEX_TOOL) + " -n 100000 " +
                             Quote(dir.File("in.bmp")) + " " + Quote(c.output) + " >/dev/null 2>" +
                             Quote(dir.File("stderr")));
    const std::string err = ReadText(dir.File("stderr"));
    EXPECT_NE(status, 124) << c.output << ": the enhancement ran before the folder was checked";
    EXPECT_TRUE(status == 1 || status == 2) << c.output << ": " << status;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.output << ": " << err;
  }
}

}  // namespace
