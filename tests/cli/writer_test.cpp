// The picture writer: every format decodes to the pixels given (exactly for the lossless ones),
// names and extensions map to formats, and a format's size limit is refused before writing.
#include <gtest/gtest.h>

#include <QImage>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "picture/temp_dir.h"
#include "writer/picture_writer.h"

namespace {

using fixtures::TempDir;
using writer::OutputFormat;

// Blue, green, red rows with padding at the end of each row (as a Cimage has).
struct Pixels {
  std::int32_t width, height, stride;
  std::vector<std::uint8_t> bytes;
  writer::PixelView View() const { return {bytes.data(), width, height, stride}; }
};

Pixels RandomPixels(std::int32_t width, std::int32_t height, unsigned seed) {
  Pixels p{width, height, (3 * width + 3) / 4 * 4, {}};
  p.bytes.resize(static_cast<std::size_t>(p.stride) * height, 0xEE);
  std::mt19937 random(seed);
  for (std::int32_t y = 0; y < height; ++y) {
    for (std::int32_t i = 0; i < 3 * width; ++i) {
      p.bytes[y * p.stride + i] = static_cast<std::uint8_t>(random() >> 24);
    }
  }
  return p;
}

// The decoded file as rows of blue, green, red without padding.
std::vector<std::uint8_t> DecodedBgr(const std::string& path, int& width, int& height) {
  const QImage image = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_BGR888);
  width = image.width();
  height = image.height();
  std::vector<std::uint8_t> bgr;
  for (int y = 0; y < image.height(); ++y) {
    bgr.insert(bgr.end(), image.constScanLine(y), image.constScanLine(y) + 3 * image.width());
  }
  return bgr;
}

std::vector<std::uint8_t> Unpadded(const Pixels& p) {
  std::vector<std::uint8_t> bgr;
  for (std::int32_t y = 0; y < p.height; ++y) {
    bgr.insert(bgr.end(), p.bytes.begin() + y * p.stride, p.bytes.begin() + y * p.stride + 3 * p.width);
  }
  return bgr;
}

TEST(PictureWriter, EveryFormatDecodesToThePixelsWritten) {
  TempDir dir;
  struct Case {
    OutputFormat format;
    int quality;
    bool lossless;
  };
  const Case cases[] = {{OutputFormat::Bmp, 95, true},   {OutputFormat::Png, 95, true},
                        {OutputFormat::Tiff, 95, true},  {OutputFormat::Webp, 100, true},
                        {OutputFormat::Jpeg, 95, false}, {OutputFormat::Webp, 80, false}};
  for (const Case& c : cases) {
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{7, 5}, std::pair{130, 3}}) {
      const std::string what = std::string(writer::QtFormatName(c.format)) + " q" +
                               std::to_string(c.quality) + " " + std::to_string(w) + "x" +
                               std::to_string(h);
      const Pixels p = RandomPixels(w, h, static_cast<unsigned>(w * 31 + h));
      const std::string path = dir.File(std::string("out") + writer::ExtensionOf(c.format));
      writer::WritePicture(p.View(), path, c.format, writer::WriteOptions{c.quality});
      int width = 0, height = 0;
      const std::vector<std::uint8_t> decoded = DecodedBgr(path, width, height);
      EXPECT_EQ(width, w) << what;
      EXPECT_EQ(height, h) << what;
      if (c.lossless) {
        EXPECT_TRUE(decoded == Unpadded(p)) << what << ": pixels differ";
      }
      // Only the file itself is left in the folder: no temporary file.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                              std::filesystem::directory_iterator()), 1) << what;
      std::filesystem::remove(path);
    }
  }
}

TEST(PictureWriter, NamesAndExtensions) {
  struct Case {
    const char* name;
    std::optional<OutputFormat> format;
  };
  const Case names[] = {{"bmp", OutputFormat::Bmp},   {"PNG", OutputFormat::Png},
                        {"jpg", OutputFormat::Jpeg},  {"Jpeg", OutputFormat::Jpeg},
                        {"tif", OutputFormat::Tiff},  {"TIFF", OutputFormat::Tiff},
                        {"webp", OutputFormat::Webp}, {"gif", std::nullopt},
                        {"", std::nullopt},           {"png ", std::nullopt}};
  for (const Case& c : names) {
    EXPECT_EQ(writer::FormatFromName(c.name), c.format) << c.name;
    EXPECT_EQ(writer::FormatFromPath(std::string("dir.png/picture.") + c.name), c.format) << c.name;
  }
  EXPECT_EQ(writer::FormatFromPath("picture"), std::nullopt);
  EXPECT_EQ(writer::FormatFromPath(".webp"), std::nullopt);  // a hidden file without extension
  for (OutputFormat f : {OutputFormat::Bmp, OutputFormat::Png, OutputFormat::Jpeg,
                         OutputFormat::Tiff, OutputFormat::Webp}) {
    EXPECT_EQ(writer::FormatFromPath(std::string("x") + writer::ExtensionOf(f)), f);
  }
}

TEST(PictureWriter, SidesBeyondAFormatsLimitAreRefusedBeforeWriting) {
  EXPECT_NO_THROW(writer::CheckWritable(16383, 16383, OutputFormat::Webp));
  EXPECT_THROW(writer::CheckWritable(16384, 1, OutputFormat::Webp), std::runtime_error);
  EXPECT_THROW(writer::CheckWritable(1, 65501, OutputFormat::Jpeg), std::runtime_error);
  EXPECT_THROW(writer::CheckWritable(1000001, 1, OutputFormat::Png), std::runtime_error);
  EXPECT_NO_THROW(writer::CheckWritable(1000001, 1, OutputFormat::Tiff));
  EXPECT_NO_THROW(writer::CheckWritable(1000001, 1, OutputFormat::Bmp));
}

}  // namespace
