// Every bad file a user can pick, through the command-line tool: a refused file gives exit 1, one
// line naming the file and the reason, and no output; a file that must load gives its picture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>

#include <filesystem>

#include "cli/tool_runner.h"
#include "robustness/bad_inputs.h"

namespace {

using fixtures::BadInput;
using fixtures::Retinex;
using fixtures::TempDir;
using fixtures::ToolRun;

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

}  // namespace
