// The window program's command line: the parser, --help and --version without a window, and
// opening a path given on the command line.
#include <cstdio>
#include <cstdlib>

#include <QFile>

#include "app/command_line.h"
#include "retinex_version.h"
#include "cli/tool_runner.h"
#include "image/cimage.h"
#include "window_fixture.h"

namespace testing_ui {
namespace {

// Each case gives the arguments and the expected help flag, version flag, path and error. A
// non-empty error string counts as an error. A path next to -h is still kept. After "--" a word
// starting with a dash is a path, and a lone "-" is also a path. With two paths the first is kept
// and an error is reported.
TEST(WorkbenchCommandLine, ParsesAPathTheTwoOptionsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
    std::string path;
    bool error;
  } const cases[] = {
      {{}, false, false, "", false},
      {{"photo.jpg"}, false, false, "photo.jpg", false},
      {{"--help"}, true, false, "", false},
      {{"-h", "photo.jpg"}, true, false, "photo.jpg", false},
      {{"--version"}, false, true, "", false},
      {{"-v"}, false, true, "", false},
      {{"--", "-odd.jpg"}, false, false, "-odd.jpg", false},
      {{"-"}, false, false, "-", false},
      {{"--bogus"}, false, false, "", true},
      {{"a.jpg", "b.jpg"}, false, false, "a.jpg", true},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined arguments name the failing case in the trace output.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const app::CommandLine line = app::ParseCommandLine(c.args);
    EXPECT_EQ(line.help, c.help);
    EXPECT_EQ(line.version, c.version);
    EXPECT_EQ(line.path, c.path);
    EXPECT_EQ(!line.error.empty(), c.error) << line.error;
  }
}

// Run with no display at all: a window could not be opened, so exit 0 shows none was.
fixtures::ToolRun Workbench(const fixtures::TempDir& dir, const std::string& args) {
  // Both outputs go to files in the test's own directory so the two streams can be compared
  // separately.
  const std::string out = dir.File("out.txt"), err = dir.File("err.txt");
  // Unsetting both display variables while forcing the xcb platform means no window can open, and
  // stdin comes from /dev/null so the program can never wait for input.
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " +
                              fixtures::Quote(RETINEX_WORKBENCH) + " " + args + " >" +
                              fixtures::Quote(out) + " 2>" + fixtures::Quote(err) + " </dev/null";
  const int raw = std::system(command.c_str());
  fixtures::ToolRun run;
  // A run that did not end through a normal exit gets status -1, so it can never pass as 0.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  // Reads a whole output file back as text; the program may have written nothing to it.
  const auto text = [](const std::string& path) {
    const auto bytes = fixtures::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  };
  run.out = text(out);
  run.err = text(err);
  return run;
}

TEST(WorkbenchCommandLine, HelpAndVersionPrintAndExitWithoutAWindow) {
  fixtures::TempDir dir;
  const fixtures::ToolRun help = Workbench(dir, "--help");
  EXPECT_EQ(help.status, 0) << help.err;
  // The output must match HelpText byte for byte and contain the usage line, with nothing written
  // to stderr.
  EXPECT_EQ(help.out, app::HelpText());
  EXPECT_NE(help.out.find("Usage: retinex-workbench [PATH]"), std::string::npos);
  EXPECT_TRUE(help.err.empty()) << help.err;

  const fixtures::ToolRun version = Workbench(dir, "--version");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("retinex-workbench ") + retinex::kVersion + "\n");
  // The tool and the window are one release: the same version.
  const fixtures::ToolRun tool = fixtures::Retinex(dir, {"--version"});
  EXPECT_EQ(tool.out, std::string("retinex ") + retinex::kVersion + "\n");
}

class StartOnPath : public WindowTest {};

// A missing path gives exactly one error with the open command's title, keeps the 597-wide sample
// and shows no open dialog. A good file afterwards opens at width 90 and adds no error.
TEST_F(StartOnPath, AGoodPathIsOpenedABadOneLeavesTheSampleAndSaysWhy) {
  const QString missing = files.Path(QStringLiteral("missing.jpg"));
  form->OpenFile(missing);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, QStringLiteral("选择图像"));
  EXPECT_TRUE(errors[0].text.contains(QStringLiteral("文件不存在")));
  EXPECT_EQ(form->Image()->Width(), 597);  // still the sample
  EXPECT_TRUE(dialogCalls.empty());

  form->OpenFile(files.Bmp(QStringLiteral("start.bmp"), 90, 70));
  EXPECT_EQ(form->Image()->Width(), 90);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(StartOnPath, ANameThatIsNotUtf8OpensFromItsBytes) {
  const std::string good = QFile::encodeName(files.Bmp(QStringLiteral("plain.bmp"), 33, 21)).toStdString();
  // The last 9 characters are "plain.bmp", so only the file name is replaced. Its bytes \xe9 and
  // \xff are not valid UTF-8.
  const std::string odd = good.substr(0, good.size() - 9) + "caf\xe9-\xff.bmp";
  ASSERT_EQ(std::rename(good.c_str(), odd.c_str()), 0);
  // The path goes in as raw bytes, not as a QString, so the open cannot depend on decoding the
  // name.
  form->OpenLocalFile(odd);
  EXPECT_TRUE(errors.empty()) << errors.front().text.toStdString();
  EXPECT_EQ(form->Image()->Width(), 33);
  EXPECT_EQ(form->Image()->Height(), 21);
}

}  // namespace
}  // namespace testing_ui
