// Pictures at the edges of the enhancement, through the command-line tool: the output holds
// exactly what the enhancement gives on a Cimage with the same pixels; the overflowing picture
// exits 1 with one line naming the file and the reason, and writes nothing.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>

#include "cli/tool_runner.h"
#include "robustness/edge_pictures.h"

namespace {

using fixtures::EdgePicture;
using fixtures::Retinex;
using fixtures::TempDir;
using fixtures::ToolRun;
using fixtures::DecodedRgb;

TEST(EdgePicturesInTheTool, WritesTheEnhancementsBytesOrRefuses) {
  TempDir dir;
  for (const EdgePicture& p : fixtures::EdgePictures()) {
    SCOPED_TRACE(p.name);
    const std::string input = dir.File(p.name + ".bmp");
    const std::string output = dir.File(p.name + "-enhanced.png");
    fixtures::WriteFile(input, fixtures::EdgePictureBmp(p));
    const std::vector<std::uint8_t> inputBytes = fixtures::ReadFile(input);
    const ToolRun run = Retinex(dir, {"-n", std::to_string(p.iterations), input, output});
    EXPECT_EQ(fixtures::ReadFile(input), inputBytes) << "the input was modified";

    if (p.overflows) {
      EXPECT_EQ(run.status, 1);
      ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
      EXPECT_NE(run.err.find(input), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(p.reason), std::string::npos) << run.err;
      EXPECT_TRUE(run.out.empty()) << run.out;
      EXPECT_FALSE(std::filesystem::exists(output)) << "an output was written";
      continue;
    }

    ASSERT_EQ(run.status, 0) << run.err;
    const QImage written(QString::fromStdString(output));
    ASSERT_EQ(written.width(), p.width);
    ASSERT_EQ(written.height(), p.height);
    const std::vector<std::uint8_t> rgb = DecodedRgb(output);
    EXPECT_TRUE(rgb == fixtures::BufferToRgbRows(fixtures::EdgePictureEnhanced(p), p.width, p.height))
        << "not the enhancement's bytes";
    // Rows of red, green, blue: channel c (0 blue) is at offset 2 - c.
    for (int c = 0; c < 3; ++c) {
      if ((p.whiteChannels >> c & 1) == 0) continue;
      for (std::size_t i = static_cast<std::size_t>(2 - c); i < rgb.size(); i += 3) {
        ASSERT_EQ(rgb[i], 255) << "channel " << c << " of pixel " << i / 3;
      }
    }
  }
}

}  // namespace
