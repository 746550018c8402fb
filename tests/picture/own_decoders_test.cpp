// Pictures the loader reads itself decode to exactly the bytes Qt's own reader gives. JPEGs of
// every kind: the loader decodes the common kinds itself and leaves the rest (other colour spaces,
// damage, an EXIF orientation) to Qt; the files are written here with libjpeg, which controls what
// Qt's writer does not (sampling factors, restart markers, arithmetic coding, colour spaces).
// BMPs: the loader reads uncompressed 24-bit files held whole, Qt's reader the rest.
#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "base/image_plugins.h"
#include "base/vector_target.h"
#include "loader/picture_file.h"
#include "loader/picture_loader.h"
#include "loader/plain_jpeg_decoder.h"
#include "picture/temp_dir.h"

namespace {

using fixtures::TempDir;

struct JpegKind {
  const char* name;
  int width = 61;
  int height = 37;
  J_COLOR_SPACE space = JCS_YCbCr;  // the colour space in the file
  int lumaH = 2, lumaV = 2;         // sampling of the first component (2x2 is 4:2:0)
  int restartRows = 0;
  bool progressive = false;
  bool arithmetic = false;
  int quality = 90;
};

// Noise over smooth gradients: every transform and upsampling step shows in such pixels.
std::vector<std::uint8_t> Pixels(int width, int height, int components) {
  std::mt19937 random(static_cast<unsigned>(width * 131 + height));
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < components; ++c) {
        const int smooth = (x * (c + 3) * 7 + y * (5 - c) * 5) % 256;
        pixels[(static_cast<std::size_t>(y) * width + x) * components + c] =
            static_cast<std::uint8_t>((smooth + static_cast<int>(random() % 48)) % 256);
      }
    }
  }
  return pixels;
}

std::vector<std::uint8_t> Encode(const JpegKind& kind) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(kind.width);
  info.image_height = static_cast<JDIMENSION>(kind.height);
  const bool grey = kind.space == JCS_GRAYSCALE;
  const bool cmyk = kind.space == JCS_CMYK || kind.space == JCS_YCCK;
  info.input_components = grey ? 1 : cmyk ? 4 : 3;
  info.in_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, kind.space);
  jpeg_set_quality(&info, kind.quality, TRUE);
  info.comp_info[0].h_samp_factor = kind.lumaH;
  info.comp_info[0].v_samp_factor = kind.lumaV;
  info.restart_in_rows = kind.restartRows;
  info.arith_code = kind.arithmetic ? TRUE : FALSE;
  if (kind.progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  const std::vector<std::uint8_t> pixels = Pixels(kind.width, kind.height, info.input_components);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(info.next_scanline) *
                                                         kind.width * info.input_components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// What Qt's reader gives for the file, in the loader's layout (blue, green, red, rows padded to 4
// bytes), EXIF orientation applied as the loader does.
std::vector<std::uint8_t> AsQtReadsIt(const std::string& path, int& width, int& height) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(true);
  const QImage image = reader.read().convertToFormat(QImage::Format_RGB32);
  width = image.width();
  height = image.height();
  const int stride = (3 * width + 3) & ~3;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * stride + 3 * x;
      p[0] = static_cast<std::uint8_t>(qBlue(in[x]));
      p[1] = static_cast<std::uint8_t>(qGreen(in[x]));
      p[2] = static_cast<std::uint8_t>(qRed(in[x]));
    }
  }
  return pixels;
}

void ExpectSameAsQt(const std::string& path, const std::string& what) {
  int width = 0, height = 0;
  const std::vector<std::uint8_t> expected = AsQtReadsIt(path, width, height);
  ASSERT_GT(width, 0) << what << ": Qt cannot read it";
  const loader::LoadResult loaded = loader::LoadPicture(path, loader::LoadOptions{});
  ASSERT_EQ(loaded.picture->PixelWidth(), width) << what;
  ASSERT_EQ(loaded.picture->PixelHeight(), height) << what;
  const auto bytes = loaded.picture->Pixels();
  ASSERT_GE(bytes.size(), expected.size()) << what;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) differing += bytes[i] != expected[i];
  EXPECT_EQ(differing, 0u) << what << ": bytes differ from Qt's reader";
}

void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  ASSERT_EQ(std::fclose(file), 0);
}

TEST(LoadPictureJpeg, EveryKindDecodesToTheBytesQtsReaderGives) {
  const JpegKind kinds[] = {
      {"4:2:0"},
      {"4:4:4", 61, 37, JCS_YCbCr, 1, 1},
      {"4:2:2", 61, 37, JCS_YCbCr, 2, 1},
      {"4:4:0", 61, 37, JCS_YCbCr, 1, 2},
      {"odd sides 4:2:0", 17, 3, JCS_YCbCr, 2, 2},
      {"one pixel", 1, 1},
      {"restart markers", 61, 37, JCS_YCbCr, 2, 2, 1},
      {"progressive", 61, 37, JCS_YCbCr, 2, 2, 0, true},
      {"progressive 4:4:4", 61, 37, JCS_YCbCr, 1, 1, 0, true},
      {"arithmetic coding", 61, 37, JCS_YCbCr, 2, 2, 0, false, true},
      {"quality 20", 61, 37, JCS_YCbCr, 2, 2, 0, false, false, 20},
      {"quality 100", 61, 37, JCS_YCbCr, 1, 1, 0, false, false, 100},
      {"greyscale", 61, 37, JCS_GRAYSCALE, 1, 1},
      {"greyscale progressive", 61, 37, JCS_GRAYSCALE, 1, 1, 0, true},
      {"RGB colour space", 61, 37, JCS_RGB, 1, 1},
      {"CMYK", 61, 37, JCS_CMYK, 1, 1},
      {"YCCK", 61, 37, JCS_YCCK, 1, 1},
  };
  TempDir dir;
  for (const JpegKind& kind : kinds) {
    const std::string path = dir.File(std::string(kind.name) + ".jpg");
    Write(path, Encode(kind));
    ExpectSameAsQt(path, kind.name);
  }
}

// Files libjpeg warns about or that carry an orientation: still what Qt's reader makes of them.
TEST(LoadPictureJpeg, DamagedAndTurnedFilesDecodeAsQtsReaderDoes) {
  TempDir dir;
  const std::vector<std::uint8_t> whole = Encode({"whole", 64, 48});
  const std::vector<std::uint8_t> progressive = Encode({"progressive", 64, 48, JCS_YCbCr, 2, 2, 0, true});
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  files.emplace_back("cut in its data", std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() * 2 / 3));
  files.emplace_back("progressive cut after its first scans",
                     std::vector<std::uint8_t>(progressive.begin(), progressive.begin() + progressive.size() / 2));
  std::vector<std::uint8_t> garbled = whole;
  for (std::size_t i = garbled.size() / 2; i < garbled.size() / 2 + 40; ++i) garbled[i] ^= 0x5A;
  files.emplace_back("garbled data", garbled);
  std::vector<std::uint8_t> noEnd(whole.begin(), whole.end() - 2);  // without its end marker
  files.emplace_back("no end marker", noEnd);
  // An EXIF block saying "turn a quarter to the right" (orientation 6) after the start marker.
  const std::uint8_t exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                               'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
                               0x01, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
                               0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::vector<std::uint8_t> turned(whole.begin(), whole.begin() + 2);
  turned.insert(turned.end(), std::begin(exif), std::end(exif));
  turned.insert(turned.end(), whole.begin() + 2, whole.end());
  files.emplace_back("turned by EXIF", turned);
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.File(name + ".jpg");
    Write(path, bytes);
    ExpectSameAsQt(path, name);
  }
  int width = 0, height = 0;
  AsQtReadsIt(dir.File("turned by EXIF.jpg"), width, height);
  EXPECT_EQ(width, 48) << "the EXIF block was not read as a quarter turn";
}

// A large file is decoded in two parts at once, the second part skipping through the coded data
// of the first. Wherever the cut falls (on a row of MCUs, inside one, right after the first rows,
// right before the last), the bytes are those of a decoding in one part, which are Qt's.
TEST(LoadPictureJpeg, DecodedInTwoPartsGivesTheBytesOfOne) {
  const JpegKind kinds[] = {
      {"4:2:0", 61, 97},
      {"4:4:4", 61, 97, JCS_YCbCr, 1, 1},
      {"4:2:2", 61, 97, JCS_YCbCr, 2, 1},
      {"4:4:0", 37, 101, JCS_YCbCr, 1, 2},
      {"restart markers", 61, 97, JCS_YCbCr, 2, 2, 1},
      {"greyscale", 45, 83, JCS_GRAYSCALE, 1, 1},
      {"progressive", 61, 97, JCS_YCbCr, 2, 2, 0, true},
  };
  TempDir dir;
  for (const JpegKind& kind : kinds) {
    const std::string path = dir.File(std::string(kind.name) + ".jpg");
    Write(path, Encode(kind));
    const loader::PictureFile file(path);
    const std::int32_t stride = (3 * kind.width + 3) & ~3;
    const auto whole = loader::DecodePlainJpeg(file, kind.width, kind.height, stride, 0);
    ASSERT_TRUE(whole) << kind.name;
    int width = 0, height = 0;
    const std::vector<std::uint8_t> qt = AsQtReadsIt(path, width, height);
    ASSERT_EQ(qt.size(), whole->size()) << kind.name;
    EXPECT_TRUE(std::equal(qt.begin(), qt.end(), whole->data())) << kind.name << ": not Qt's bytes";
    for (std::int32_t split = 1; split < kind.height; ++split) {
      const auto parts = loader::DecodePlainJpeg(file, kind.width, kind.height, stride, split);
      ASSERT_TRUE(parts) << kind.name << " cut at row " << split;
      ASSERT_TRUE(std::equal(whole->data(), whole->data() + whole->size(), parts->data()))
          << kind.name << " cut at row " << split << ": the bytes differ";
    }
  }
}

// A fault in either part fails the whole decoding (the loader then leaves the file to Qt's
// reader): damage in the first part is seen by both, damage in the second part only by it.
TEST(LoadPictureJpeg, DamageInEitherPartFailsADecodingInTwoParts) {
  TempDir dir;
  const JpegKind kind{"whole", 64, 96};
  const std::vector<std::uint8_t> whole = Encode(kind);
  const std::int32_t stride = 3 * kind.width;
  const auto header = static_cast<std::size_t>(whole.size() / 8);  // well past the headers
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  files.emplace_back("cut in the second part",
                     std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() * 7 / 8));
  std::vector<std::uint8_t> early = whole;
  for (std::size_t i = header; i < header + 40; ++i) early[i] ^= 0x5A;
  files.emplace_back("garbled in the first part", early);
  std::vector<std::uint8_t> late = whole;
  for (std::size_t i = whole.size() * 6 / 7; i < whole.size() * 6 / 7 + 40; ++i) late[i] ^= 0x5A;
  files.emplace_back("garbled in the second part", late);
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.File(name + ".jpg");
    Write(path, bytes);
    const loader::PictureFile file(path);
    EXPECT_FALSE(loader::DecodePlainJpeg(file, kind.width, kind.height, stride, 0)) << name;
    EXPECT_FALSE(loader::DecodePlainJpeg(file, kind.width, kind.height, stride, kind.height / 2)) << name;
    ExpectSameAsQt(path, name);  // and the loader still gives what Qt makes of it
  }
}

// Where the decoder cuts a file by itself: only large sequential Huffman-coded files, past the
// middle (the second part has the coded data of the first to read through as well).
TEST(LoadPictureJpeg, OnlyLargeSequentialFilesAreCutInTwo) {
  TempDir dir;
  const struct {
    JpegKind kind;
    bool cut;
  } cases[] = {
      {{"large", 1280, 900}, true},
      {{"large progressive", 1280, 900, JCS_YCbCr, 2, 2, 0, true}, false},
      {{"large arithmetic", 1280, 900, JCS_YCbCr, 2, 2, 0, false, true}, false},
      {{"under a megapixel", 1000, 1000}, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File(std::string(c.kind.name) + ".jpg");
    Write(path, Encode(c.kind));
    const loader::PictureFile file(path);
    const std::int32_t split = loader::PlainJpegSplitRow(file, c.kind.width, c.kind.height);
    if (!c.cut) {
      EXPECT_EQ(split, 0) << c.kind.name;
      continue;
    }
    EXPECT_GT(split, c.kind.height / 2) << c.kind.name;
    EXPECT_LT(split, c.kind.height) << c.kind.name;
    ExpectSameAsQt(path, c.kind.name);
  }
}

// An APP1 segment of EXIF data: a TIFF header in the byte order asked for and a first directory
// of the entries given (tag, type, count, value).
struct ExifEntry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::uint16_t value;
};
std::vector<std::uint8_t> ExifSegment(bool little, const std::vector<ExifEntry>& entries,
                                      std::uint32_t directory = 8) {
  std::vector<std::uint8_t> tiff;
  const auto put16 = [&](std::uint32_t v) {
    if (little) tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    else tiff.insert(tiff.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
  };
  const auto put32 = [&](std::uint32_t v) {
    if (little) { put16(v & 0xFFFF); put16(v >> 16); } else { put16(v >> 16); put16(v & 0xFFFF); }
  };
  tiff.insert(tiff.end(), little ? std::initializer_list<std::uint8_t>{'I', 'I'}
                                 : std::initializer_list<std::uint8_t>{'M', 'M'});
  put16(0x2A);
  put32(directory);
  put16(static_cast<std::uint32_t>(entries.size()));
  for (const ExifEntry& e : entries) {
    put16(e.tag);
    put16(e.type);
    put32(e.count);
    put16(e.value);  // a SHORT sits in the first two bytes of the value field
    put16(0);
  }
  put32(0);  // no next directory
  const std::uint8_t head[] = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  std::vector<std::uint8_t> segment(sizeof head + tiff.size());
  std::copy(std::begin(head), std::end(head), segment.begin());
  std::copy(tiff.begin(), tiff.end(), segment.begin() + sizeof head);
  const std::size_t length = segment.size() - 2;
  segment[2] = static_cast<std::uint8_t>(length >> 8);
  segment[3] = static_cast<std::uint8_t>(length);
  return segment;
}

// The file with `segments` after its start marker.
std::vector<std::uint8_t> WithSegments(const std::vector<std::uint8_t>& jpeg,
                                       const std::vector<std::vector<std::uint8_t>>& segments) {
  std::vector<std::uint8_t> file(jpeg.begin(), jpeg.begin() + 2);
  for (const auto& segment : segments) file.insert(file.end(), segment.begin(), segment.end());
  file.insert(file.end(), jpeg.begin() + 2, jpeg.end());
  return file;
}

// A plain JPEG whose orientation is certain is read without Qt (its image-format plugins are not
// made) and turned by the loader; EXIF data the loader is not certain of goes through Qt's reader.
// Either way the pixels are Qt's.
TEST(LoadPictureJpeg, FilesWithACertainOrientationAreReadWithoutQt) {
  const std::vector<std::uint8_t> plain = Encode({"plain", 64, 48});
  const std::vector<std::uint8_t> xmp = {0xFF, 0xE1, 0x00, 0x0C, 'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.'};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool withoutQt;
  };
  const Case cases[] = {
      {"no EXIF", plain, true},
      {"EXIF as stored, Intel order", WithSegments(plain, {ExifSegment(true, {{0x0112, 3, 1, 1}})}), true},
      {"EXIF as stored, Motorola order, after other tags",
       WithSegments(plain, {ExifSegment(false, {{0x010F, 2, 1, 0}, {0x0112, 3, 1, 1}, {0x0112, 3, 1, 6}})}), true},
      {"EXIF as stored, then an XMP segment", WithSegments(plain, {ExifSegment(true, {{0x0112, 3, 1, 1}}), xmp}), true},
      {"EXIF quarter turn", WithSegments(plain, {ExifSegment(true, {{0x0112, 3, 1, 6}})}), true},
      {"EXIF half turn, Motorola order", WithSegments(plain, {ExifSegment(false, {{0x0112, 3, 1, 3}})}), true},
      {"EXIF mirrored", WithSegments(plain, {ExifSegment(true, {{0x0112, 3, 1, 2}})}), true},
      {"EXIF orientation 0", WithSegments(plain, {ExifSegment(true, {{0x0112, 3, 1, 0}})}), false},
      {"EXIF orientation 9", WithSegments(plain, {ExifSegment(false, {{0x0112, 3, 1, 9}})}), false},
      {"EXIF without an orientation", WithSegments(plain, {ExifSegment(true, {{0x010F, 2, 1, 0}})}), false},
      {"EXIF orientation as a LONG", WithSegments(plain, {ExifSegment(true, {{0x0112, 4, 1, 1}})}), false},
      {"EXIF orientation counted twice", WithSegments(plain, {ExifSegment(true, {{0x0112, 3, 2, 6}})}), false},
      {"EXIF directory outside the segment", WithSegments(plain, {ExifSegment(true, {{0x0112, 3, 1, 1}}, 4000)}), false},
      {"XMP before the EXIF", WithSegments(plain, {xmp, ExifSegment(true, {{0x0112, 3, 1, 6}})}), false},
      {"CMYK (libjpeg leaves it to Qt)", Encode({"cmyk", 64, 48, JCS_CMYK, 1, 1}), false},
      {"cut in its data", std::vector<std::uint8_t>(plain.begin(), plain.begin() + plain.size() * 2 / 3), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.File(std::string(c.name) + ".jpg");
    Write(path, c.bytes);
    retinex::MainThreadOnce plugins([] { QImageReader::supportedImageFormats(); });
    retinex::InstallImagePluginMaker(&plugins);
    ExpectSameAsQt(path, c.name);
    retinex::InstallImagePluginMaker(nullptr);
    EXPECT_EQ(plugins.Done(), !c.withoutQt) << c.name;
  }
}

void ExpectEveryOrientationTurnedAsQtDoes() {
  const JpegKind kinds[] = {
      {"4:2:0", 61, 37},
      {"4:4:4", 45, 83, JCS_YCbCr, 1, 1},
      {"greyscale", 33, 19, JCS_GRAYSCALE, 1, 1},
      {"one row", 7, 1},
      {"taller than a band of rows", 29, 301},
  };
  TempDir dir;
  for (const JpegKind& kind : kinds) {
    const std::vector<std::uint8_t> plain = Encode(kind);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const std::string name = std::string(kind.name) + ", orientation " + std::to_string(orientation);
      const std::string path = dir.File(name + ".jpg");
      Write(path, WithSegments(plain, {ExifSegment(orientation % 2 == 0,
                                                   {{0x0112, 3, 1, static_cast<std::uint16_t>(orientation)}})}));
      ExpectSameAsQt(path, name);
      const bool swapped = orientation >= 5;
      const int turnedWidth = swapped ? kind.height : kind.width;
      const int turnedHeight = swapped ? kind.width : kind.height;
      const std::int32_t stride = (3 * turnedWidth + 3) & ~3;
      const loader::PictureFile file(path);
      const auto whole = loader::DecodePlainJpeg(file, kind.width, kind.height, stride, 0, orientation);
      ASSERT_TRUE(whole) << name;
      int width = 0, height = 0;
      const std::vector<std::uint8_t> qt = AsQtReadsIt(path, width, height);
      ASSERT_EQ(width, turnedWidth) << name;
      ASSERT_EQ(height, turnedHeight) << name;
      ASSERT_TRUE(std::equal(qt.begin(), qt.end(), whole->data())) << name << ": not Qt's bytes";
      for (const std::int32_t split : {1, kind.height / 3, kind.height - 1}) {
        if (split < 1) continue;
        const auto parts = loader::DecodePlainJpeg(file, kind.width, kind.height, stride, split, orientation);
        ASSERT_TRUE(parts) << name << " cut at row " << split;
        EXPECT_TRUE(std::equal(whole->data(), whole->data() + whole->size(), parts->data()))
            << name << " cut at row " << split << ": the bytes differ";
      }
    }
  }
}

// Every EXIF orientation turns the decoded rows as Qt's reader turns them, for every sampling and
// odd sides, in one part or cut in two anywhere, with the turning's vector code of every
// instruction set this processor runs.
TEST(LoadPictureJpeg, EveryOrientationIsTurnedAsQtsReaderTurnsIt) {
  using retinex::VectorTarget;
  int ran = 0;
  for (const VectorTarget target : {VectorTarget::Scalar, VectorTarget::Ssse3, VectorTarget::Sse4,
                                    VectorTarget::Avx2, VectorTarget::Avx3}) {
    if (!retinex::VectorTargetRuns(target)) continue;
    retinex::ForceVectorTargetForTest(target);
    SCOPED_TRACE(static_cast<int>(target));
    ExpectEveryOrientationTurnedAsQtDoes();
    ++ran;
  }
  retinex::ForceVectorTargetForTest(std::nullopt);
  EXPECT_GE(ran, 1);
}

// A 24-bit BMP written byte by byte: `headerSize` 40, 108 or 124; `gap` bytes between the headers
// and the pixels (a colour table a 24-bit file need not have); the rows' padding filled with
// `padding`; `bits` other than 24 makes a 32-bit file.
struct BmpVariant {
  const char* name;
  int width = 13, height = 7;
  bool topDown = false;
  std::uint32_t headerSize = 40;
  std::uint32_t gap = 0;
  std::uint8_t padding = 0;
  int bits = 24;
  std::size_t cut = 0;  // bytes cut off the end
  std::uint16_t planes = 1;
};

std::vector<std::uint8_t> EncodeBmp24(const BmpVariant& v) {
  const std::size_t bytesPerPixel = static_cast<std::size_t>(v.bits / 8);
  const std::size_t row = (bytesPerPixel * v.width + 3) & ~std::size_t{3};
  const std::uint32_t offset = 14 + v.headerSize + v.gap;
  std::vector<std::uint8_t> file(offset + row * v.height, 0);
  const auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  file[0] = 'B';
  file[1] = 'M';
  put(2, static_cast<std::uint32_t>(file.size()), 4);
  put(10, offset, 4);
  put(14, v.headerSize, 4);
  put(18, static_cast<std::uint32_t>(v.width), 4);
  put(22, static_cast<std::uint32_t>(v.topDown ? -v.height : v.height), 4);
  put(26, v.planes, 2);
  put(28, static_cast<std::uint32_t>(v.bits), 2);
  put(34, static_cast<std::uint32_t>(row * v.height), 4);
  if (v.gap >= 4) put(46, v.gap / 4, 4);  // colours used: the table in the gap
  for (std::uint32_t i = 0; i < v.gap; ++i) file[14 + v.headerSize + i] = static_cast<std::uint8_t>(i * 37);
  const std::vector<std::uint8_t> colours = Pixels(v.width, v.height, 3);
  for (int y = 0; y < v.height; ++y) {
    const int stored = v.topDown ? y : v.height - 1 - y;
    std::uint8_t* out = file.data() + offset + row * static_cast<std::size_t>(stored);
    for (int x = 0; x < v.width; ++x) {
      const std::uint8_t* c = colours.data() + 3 * (static_cast<std::size_t>(y) * v.width + x);
      out[bytesPerPixel * x] = c[0];
      out[bytesPerPixel * x + 1] = c[1];
      out[bytesPerPixel * x + 2] = c[2];
    }
    for (std::size_t i = bytesPerPixel * v.width; i < row; ++i) out[i] = v.padding;
  }
  file.resize(file.size() - v.cut);
  return file;
}

TEST(LoadPictureBmp, UncompressedRgbIsReadWithoutQtAndGivesQtsBytes) {
  const BmpVariant variants[] = {
      {"bottom-up"},
      {"top-down", 13, 7, true},
      {"one pixel", 1, 1},
      {"widths 2 and 3", 2, 3},
      {"width 3, garbage in the padding", 3, 5, false, 40, 0, 0xAB},
      {"width 64 (no padding)", 64, 33},
      {"a large picture, several pieces", 1500, 900},
      {"version 4 header", 13, 7, false, 108},
      {"version 5 header, top-down", 13, 7, true, 124},
      {"a colour table before the pixels", 13, 7, false, 40, 64},
  };
  TempDir dir;
  for (const BmpVariant& v : variants) {
    const std::string path = dir.File(std::string(v.name) + ".bmp");
    Write(path, EncodeBmp24(v));
    retinex::MainThreadOnce plugins([] { QImageReader::supportedImageFormats(); });
    retinex::InstallImagePluginMaker(&plugins);
    ExpectSameAsQt(path, v.name);
    retinex::InstallImagePluginMaker(nullptr);
    EXPECT_FALSE(plugins.Done()) << v.name << ": read through Qt";
  }
  // Files the loader leaves to Qt's reader, which still gives the same as it always did.
  const BmpVariant others[] = {
      {"32 bits a pixel", 13, 7, false, 40, 0, 0, 32},
      {"the last row cut short", 13, 7, false, 40, 0, 0, 24, 5},
  };
  for (const BmpVariant& v : others) {
    const std::string path = dir.File(std::string(v.name) + ".bmp");
    Write(path, EncodeBmp24(v));
    retinex::MainThreadOnce plugins([] { QImageReader::supportedImageFormats(); });
    retinex::InstallImagePluginMaker(&plugins);
    const loader::LoadResult loaded = loader::LoadPicture(path, loader::LoadOptions{});
    retinex::InstallImagePluginMaker(nullptr);
    EXPECT_TRUE(plugins.Done()) << v.name << ": not read through Qt";
    EXPECT_EQ(loaded.picture->PixelWidth(), v.width) << v.name;
  }
}

}  // namespace
