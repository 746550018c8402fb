// The picture writer: every format decodes to the pixels given (exactly for the lossless ones),
// names and extensions map to formats, and a format's size limit is refused before writing.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "picture/temp_dir.h"
#include "writer/bmp_encoder.h"
#include "writer/picture_writer.h"
#include "writer/png_encoder.h"

namespace {

using fixtures::TempDir;

std::vector<std::uint8_t> fixtures_ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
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

// Reads a PNG file strictly: the signature, every chunk's CRC, IHDR, and the IDAT stream inflated
// to its end with zlib checking the Adler-32. Returns the filtered rows; fails the test otherwise.
std::vector<std::uint8_t> InflatedPng(const std::vector<std::uint8_t>& file, std::int32_t width,
                                      std::int32_t height) {
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(file.size() > 8 && std::equal(signature, signature + 8, file.begin()));
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} << 24 | std::uint32_t{file[at + 1]} << 16 |
           std::uint32_t{file[at + 2]} << 8 | file[at + 3];
  };
  std::vector<std::uint8_t> stream;
  std::vector<std::string> types;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = u32(at);
    const std::string type(file.begin() + at + 4, file.begin() + at + 8);
    EXPECT_LE(at + 12 + length, file.size());
    if (at + 12 + length > file.size()) break;
    EXPECT_EQ(crc32(0, file.data() + at + 4, 4 + length), u32(at + 8 + length)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(u32(at + 8), static_cast<std::uint32_t>(width));
      EXPECT_EQ(u32(at + 12), static_cast<std::uint32_t>(height));
    }
    if (type == "IDAT") stream.insert(stream.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const std::size_t rawSize = static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width));
  std::vector<std::uint8_t> raw(rawSize + 1);
  z_stream z{};
  inflateInit(&z);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << "the zlib stream is not complete and valid";
  EXPECT_EQ(z.total_out, rawSize);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the zlib stream";
  inflateEnd(&z);
  raw.resize(rawSize);
  return raw;
}

// The tool's own BMP writer gives the very bytes Qt's BMP writer gives for the same pixels (rows
// padded with 0xEE in the buffer, as garbage a buffer's padding could hold), at the file's
// resolution, for widths with every amount of row padding.
TEST(BmpEncoder, WritesTheBytesQtsBmpWriterWrites) {
  TempDir dir;
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1, 1}, {2, 3}, {3, 2}, {4, 5}, {5, 1}, {597, 388}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const Pixels p = RandomPixels(width, height, static_cast<unsigned>(width * 7 + height));
    const QImage image(p.bytes.data(), p.width, p.height, p.stride, QImage::Format_BGR888);
    QByteArray expected;
    QBuffer buffer(&expected);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(QImageWriter(&buffer, "bmp").write(image));

    std::vector<std::uint8_t> encoded;
    writer::EncodeBmp(p.bytes.data(), p.width, p.height, p.stride, image.dotsPerMeterX(),
                      image.dotsPerMeterY(), [&](std::span<const std::byte> bytes) {
                        const auto* u = reinterpret_cast<const std::uint8_t*>(bytes.data());
                        encoded.insert(encoded.end(), u, u + bytes.size());
                      });
    ASSERT_EQ(encoded.size(), static_cast<std::size_t>(expected.size()));
    EXPECT_EQ(std::memcmp(encoded.data(), expected.constData(), encoded.size()), 0);

    // And through the writer, into a file.
    const std::string path = dir.File("out.bmp");
    writer::WritePicture(p.View(), path, OutputFormat::Bmp);
    EXPECT_EQ(fixtures_ReadFile(path), encoded);
  }
}

// Blocks are handed to the sink while others are still compressed, from the encoder's threads: a
// sink that fails (a full disk) stops the encoding with its own error, and is not called again.
TEST(PngEncoder, ASinkThatFailsStopsTheEncodingWithItsError) {
  const Pixels p = RandomPixels(300, 200, 9);
  for (const bool parallel : {false, true}) {
    writer::PngSettings settings;
    settings.blockBytes = 600;  // about a hundred blocks
    settings.parallel = parallel;
    std::atomic<int> calls{0}, callsAfterTheFailure{0};
    std::atomic<bool> failed{false};
    const auto sink = [&](std::span<const std::byte>) {
      if (failed) ++callsAfterTheFailure;
      if (++calls == 20) {
        failed = true;
        throw std::runtime_error("No space left on device");
      }
    };
    try {
      writer::EncodePng(p.bytes.data(), p.width, p.height, p.stride, settings, sink);
      ADD_FAILURE() << "the sink's failure was not reported";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No space left on device");
    }
    EXPECT_EQ(callsAfterTheFailure.load(), 0) << (parallel ? "parallel" : "serial");
  }
}

TEST(PngEncoder, EverySettingGivesAValidPngOfThePixels) {
  TempDir dir;
  const Pixels p = RandomPixels(37, 61, 5);
  // A picture with flat areas as well, where run lengths and matches are found.
  Pixels mixed = p;
  for (std::int32_t y = 20; y < 50; ++y) std::fill_n(mixed.bytes.begin() + y * p.stride, 3 * 20, 77);
  // Rows wider than a vector of bytes, with a few pixels over (the vector filter's tail).
  const Pixels wide = RandomPixels(133, 9, 6);
  const std::string path = dir.File("out.png");
  for (const Pixels* picture : {static_cast<const Pixels*>(&p), static_cast<const Pixels*>(&mixed),
                                static_cast<const Pixels*>(&wide)}) {
    // zlib's levels as --png-compression gives them (-1 the default, ISA-L at its level 1), and
    // ISA-L's other levels (written here as 10 + level).
    for (int level : {-1, 0, 1, 4, 6, 9, 10, 12, 13}) {
      for (auto filter : {writer::PngFilter::None, writer::PngFilter::Sub, writer::PngFilter::Up,
                          writer::PngFilter::Average, writer::PngFilter::Paeth,
                          writer::PngFilter::Adaptive}) {
        // Blocks of one row to the whole picture, one after the other and in parallel.
        for (std::size_t blockBytes : {std::size_t{1}, std::size_t{600}, std::size_t{1} << 20}) {
          for (bool parallel : {false, true}) {
            writer::PngSettings settings = writer::PngSettingsForLevel(level);
            if (level >= 10) {
              settings.compressor = writer::PngCompressor::Isal;
              settings.level = level - 10;
            }
            settings.filter = filter;
            settings.blockBytes = blockBytes;
            settings.parallel = parallel;
            const std::string what = "level " + std::to_string(level) + " filter " +
                                     std::to_string(static_cast<int>(filter)) + " block " +
                                     std::to_string(blockBytes) + (parallel ? " parallel" : "");
            std::vector<std::uint8_t> file;
            writer::EncodePng(picture->bytes.data(), picture->width, picture->height,
                              picture->stride, settings, [&](std::span<const std::byte> b) {
                                const auto* u = reinterpret_cast<const std::uint8_t*>(b.data());
                                file.insert(file.end(), u, u + b.size());
                              });
            const std::vector<std::uint8_t> raw = InflatedPng(file, picture->width, picture->height);
            // Each row carries the filter asked for (the adaptive one picks per row).
            for (std::int32_t y = 0; y < picture->height && filter != writer::PngFilter::Adaptive &&
                                     !raw.empty(); ++y) {
              ASSERT_EQ(raw[y * (1 + 3 * picture->width)], static_cast<int>(filter))
                  << what << " row " << y;
            }
            const QImage decoded = QImage::fromData(file.data(), static_cast<int>(file.size()), "png")
                                       .convertToFormat(QImage::Format_BGR888);
            ASSERT_EQ(decoded.width(), picture->width) << what;
            std::vector<std::uint8_t> bgr;
            for (int y = 0; y < decoded.height(); ++y) {
              bgr.insert(bgr.end(), decoded.constScanLine(y), decoded.constScanLine(y) + 3 * decoded.width());
            }
            ASSERT_TRUE(bgr == Unpadded(*picture)) << what << ": pixels differ";
          }
        }
      }
    }
  }
  // Through the writer with every --png-compression level, on a picture of several blocks.
  const Pixels large = RandomPixels(700, 500, 9);
  for (int level = -1; level <= 9; ++level) {
    writer::WriteOptions options;
    options.pngCompression = level;
    writer::WritePicture(large.View(), path, OutputFormat::Png, options);
    int width = 0, height = 0;
    EXPECT_TRUE(DecodedBgr(path, width, height) == Unpadded(large)) << "level " << level;
    InflatedPng(fixtures_ReadFile(path), 700, 500);
  }
}

}  // namespace
