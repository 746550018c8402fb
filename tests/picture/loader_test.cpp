/*
 * Tests LoadPicture by writing pictures into a TempDir, loading them back, and checking the
 * returned StdPicture. The BMPs come from the fixtures encoder, and the JPEGs and PNGs come from
 * Qt's QImageWriter. Every check reads pixels the same way: three bytes per pixel in blue, green,
 * red order, with rows padded to a multiple of four bytes. Other tests feed in damaged, oversized,
 * misnamed or unreadable files. They check that PictureLoadError carries the path, a readable
 * reason and a Kind, or that a partial picture still comes back at full size.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loader/picture_loader.h"
#include "picture/bmp_writer.h"
#include "picture/temp_dir.h"

namespace {

using fixtures::BmpForm;
using fixtures::IndexedPicture;
using fixtures::Rgb;
using fixtures::TempDir;
using loader::LoadPicture;
using loader::PictureLoadError;

// Ten BMP encodings, looped over by the round-trip test. The truncation test uses only three of
// them.
const BmpForm kAllForms[] = {BmpForm::Palette1, BmpForm::Palette4,     BmpForm::Palette8,
                             BmpForm::Rle4,     BmpForm::Rle8,         BmpForm::Rgb555,
                             BmpForm::Bitfields565, BmpForm::Rgb24,    BmpForm::Rgb32,
                             BmpForm::Bitfields32};

// Colours whose components are 0 or 255 survive every form, 16-bit ones included.
const std::vector<Rgb> kCornerColours = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},
                                         {0, 255, 0},   {0, 0, 255},     {255, 255, 0},
                                         {0, 255, 255}, {255, 0, 255}};
// Sixteen entries, so a 4-bit palette and RLE4 can still address every colour.
const std::vector<Rgb> kRichColours = {
    {0, 0, 0},      {255, 255, 255}, {200, 30, 40},  {12, 180, 90},  {40, 60, 220},  {250, 240, 10},
    {1, 2, 3},      {128, 128, 128}, {77, 0, 170},   {3, 99, 199},   {222, 111, 33}, {17, 17, 250},
    {90, 200, 160}, {66, 66, 0},     {140, 70, 210}, {254, 253, 252}};

// Picks a palette each form can hold. 16-bit forms get the corner colours, and 1-bit forms get
// exactly two entries because an index can only be 0 or 1. Every other form gets the sixteen rich
// colours.
IndexedPicture PictureFor(BmpForm form, int width, int height) {
  IndexedPicture p;
  p.width = width;
  p.height = height;
  const int bits = fixtures::BitsPerPixel(form);
  if (bits == 16) {
    p.palette = kCornerColours;
  } else if (bits == 1) {
    p.palette = {{10, 20, 30}, {240, 200, 100}};
  } else {
    p.palette = kRichColours;
  }
  // n is captured by value, so the index function stays valid in the returned copy. For n = 16 on
  // row 0, x = 0..5 gives 0, 0, 2, 5, 5, 10.
  const int n = static_cast<int>(p.palette.size());
  // Runs of equal indices and stretches of differing ones, so run-length forms use both modes.
  p.index = [n](int x, int y) { return ((x / 3) * 5 + y * 3 + (x % 3 == 2 ? x : 0)) % n; };
  return p;
}

// Its ASSERTs return from this helper only, not from the calling test, so a size mismatch skips
// the pixel loop for this case.
void ExpectPixels(const platform::StdPicture& picture, const IndexedPicture& expected,
                  const std::string& what) {
  ASSERT_EQ(picture.PixelWidth(), expected.width) << what;
  ASSERT_EQ(picture.PixelHeight(), expected.height) << what;
  // Rows hold three bytes per pixel, padded to four: width 5 gives 15 → 16 and width 13 gives 39 →
  // 40.
  ASSERT_EQ(picture.PixelStride(), (3 * expected.width + 3) & ~3) << what;
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      const std::uint8_t* p =
          picture.Pixels().data() + static_cast<std::size_t>(y) * picture.PixelStride() + 3 * x;
      const Rgb want = expected.Colour(x, y);
      // Byte 2 is red and byte 0 is blue, so the bytes are reversed before comparing with the
      // expected Rgb.
      ASSERT_EQ(Rgb({p[2], p[1], p[0]}), want) << what << " pixel " << x << "," << y;
    }
  }
}

// Returns the PictureLoadError message, or "(loaded)" when loading succeeds. Any other exception
// type passes through to the test.
std::string LoadError(const std::string& path) {
  try {
    LoadPicture(path);
  } catch (const PictureLoadError& e) {
    return e.what();
  }
  return "(loaded)";
}

// Quality 95 keeps JPEG error small enough for Near's tolerance. A failed write fails the test
// through the ASSERT.
void SaveQImage(const QImage& image, const std::string& path, const char* format,
                bool progressive = false, int quality = 95) {
  QImageWriter writer(QString::fromStdString(path), format);
  writer.setQuality(quality);
  writer.setProgressiveScanWrite(progressive);
  ASSERT_TRUE(writer.write(image)) << writer.errorString().toStdString();
}

// Four quadrants of distinct flat colours, which survive JPEG compression within a few levels.
QImage Quadrants(int width, int height) {
  // The split falls at width/2 and height/2. For 32x16, x ≥ 16 is the right half and y ≥ 8 is the
  // bottom half.
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      image.setPixel(x, y, !bottom ? (right ? qRgb(230, 30, 30) : qRgb(30, 200, 40))
                                   : (right ? qRgb(40, 40, 220) : qRgb(240, 240, 240)));
    }
  }
  return image;
}

// Each channel must lie within the tolerance. bgr is read in the loader's blue, green, red order,
// while want is a Qt RGB value.
bool Near(const std::uint8_t* bgr, QRgb want, int tolerance = 12) {
  return std::abs(bgr[0] - qBlue(want)) <= tolerance && std::abs(bgr[1] - qGreen(want)) <= tolerance &&
         std::abs(bgr[2] - qRed(want)) <= tolerance;
}

// Uses the same addressing as ExpectPixels: row y starts at y times the stride, and pixel x sits
// 3·x bytes in.
const std::uint8_t* PixelAt(const platform::StdPicture& p, int x, int y) {
  return p.Pixels().data() + static_cast<std::size_t>(y) * p.PixelStride() + 3 * x;
}

// Round-trips every form, both row orders and four sizes. The odd widths (5, 13) make rows that
// need padding, and 1x1 and 2x7 cover the smallest and tall cases.
TEST(LoadPictureBmp, EveryFormDecodesToTheSameColours) {
  TempDir dir;
  for (const BmpForm form : kAllForms) {
    for (const bool topDown : {false, true}) {
      // Top-down run-length BMPs are not generated, since the BMP format only allows top-down rows
      // in uncompressed forms.
      if (topDown && (form == BmpForm::Rle4 || form == BmpForm::Rle8)) continue;
      for (const auto& [w, h] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{13, 4}, std::pair{2, 7}}) {
        const IndexedPicture p = PictureFor(form, w, h);
        const std::string what = fixtures::FormName(form) + (topDown ? " top-down " : " bottom-up ") +
                                 std::to_string(w) + "x" + std::to_string(h);
        // The same file name is overwritten for every case.
        const std::string path = dir.File("picture.bmp");
        fixtures::WriteFile(path, fixtures::EncodeBmp(p, form, topDown));
        std::shared_ptr<platform::StdPicture> picture;
        try {
          picture = LoadPicture(path);
        } catch (const PictureLoadError& e) {
          // Records the failure and moves on, so one broken form does not hide the results of the
          // others.
          ADD_FAILURE() << what << ": " << e.what();
          continue;
        }
        ExpectPixels(*picture, p, what);
        // The physical size is the pixel size at 96 dots per inch, whatever the file says.
        EXPECT_EQ(picture->Width(), platform::HiMetricFromPixels(w, true)) << what;
        EXPECT_EQ(picture->Height(), platform::HiMetricFromPixels(h, false)) << what;
      }
    }
  }
}

// Samples sit well inside each quadrant, away from the edges where JPEG blurs neighbouring
// colours. For example, (27, 12) lies in the bottom-right blue quadrant.
TEST(LoadPictureJpeg, BaselineProgressiveAndGreyscale) {
  TempDir dir;
  const QImage quadrants = Quadrants(32, 16);
  for (const bool progressive : {false, true}) {
    const std::string path = dir.File(progressive ? "progressive.jpg" : "baseline.jpg");
    SaveQImage(quadrants, path, "jpeg", progressive);
    const auto picture = LoadPicture(path);
    ASSERT_EQ(picture->PixelWidth(), 32);
    ASSERT_EQ(picture->PixelHeight(), 16);
    EXPECT_TRUE(Near(PixelAt(*picture, 4, 4), qRgb(30, 200, 40))) << path;
    EXPECT_TRUE(Near(PixelAt(*picture, 27, 4), qRgb(230, 30, 30))) << path;
    EXPECT_TRUE(Near(PixelAt(*picture, 4, 12), qRgb(240, 240, 240))) << path;
    EXPECT_TRUE(Near(PixelAt(*picture, 27, 12), qRgb(40, 40, 220))) << path;
  }
  // A one-channel JPEG comes in as three equal channels.
  QImage grey(16, 8, QImage::Format_Grayscale8);
  // The left half is 40 and the right half is 210. The samples at x = 2 and x = 13 stay clear of
  // the edge at x = 8.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) grey.scanLine(y)[x] = static_cast<uchar>(x < 8 ? 40 : 210);
  }
  const std::string greyPath = dir.File("grey.jpg");
  SaveQImage(grey, greyPath, "jpeg");
  const auto picture = LoadPicture(greyPath);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint8_t* p = PixelAt(*picture, x, y);
      ASSERT_EQ(p[0], p[1]);
      ASSERT_EQ(p[1], p[2]);
    }
  }
  // A tolerance of 6 allows for JPEG rounding on a flat grey.
  EXPECT_NEAR(PixelAt(*picture, 2, 2)[0], 40, 6);
  EXPECT_NEAR(PixelAt(*picture, 13, 5)[0], 210, 6);
}

// Inserts an EXIF block with the given orientation right after the JPEG's start marker.
std::vector<std::uint8_t> WithExifOrientation(std::vector<std::uint8_t> jpeg, int orientation) {
  // 26 bytes: an 8-byte header, a 2-byte entry count, one 12-byte entry and a 4-byte
  // next-directory offset.
  const std::vector<std::uint8_t> tiff = {
      'I', 'I', 42, 0, 8, 0, 0, 0,  // little-endian TIFF header, first directory at offset 8
      1, 0,                          // one entry
      0x12, 0x01, 3, 0, 1, 0, 0, 0,  // tag 0x0112 (orientation), SHORT, count 1
      static_cast<std::uint8_t>(orientation), 0, 0, 0,
      0, 0, 0, 0};  // no next directory
  // APP1 marker, a two-byte big-endian length filled in below, then the "Exif" identifier followed
  // by two zero bytes.
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  // The length counts itself but not the marker: 36 bytes minus 2 gives 34, stored as 0x00 0x22.
  const std::size_t length = segment.size() - 2;
  segment[2] = static_cast<std::uint8_t>(length >> 8);
  segment[3] = static_cast<std::uint8_t>(length);
  // Offset 2 is just past the start-of-image marker, so the JPEG must have at least two bytes.
  jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

TEST(LoadPictureJpeg, HonoursExifOrientation) {
  TempDir dir;
  const std::string plain = dir.File("plain.jpg");
  SaveQImage(Quadrants(32, 16), plain, "jpeg");
  // Orientation 6: the stored picture is shown turned a quarter clockwise, so it stands 16 x 32
  // and the stored top-left quadrant (green) lands top-right.
  const std::string turned = dir.File("turned.jpg");
  fixtures::WriteFile(turned, WithExifOrientation(fixtures::ReadFile(plain), 6));
  const auto picture = LoadPicture(turned);
  ASSERT_EQ(picture->PixelWidth(), 16);
  ASSERT_EQ(picture->PixelHeight(), 32);
  // Under a quarter clockwise turn, stored bottom-left (grey) goes top-left, stored top-right
  // (red) goes bottom-right, and stored bottom-right (blue) goes bottom-left. Columns 3 and 12 and
  // rows 4 and 27 sit inside those quarters.
  EXPECT_TRUE(Near(PixelAt(*picture, 12, 4), qRgb(30, 200, 40)));
  EXPECT_TRUE(Near(PixelAt(*picture, 3, 4), qRgb(240, 240, 240)));
  EXPECT_TRUE(Near(PixelAt(*picture, 12, 27), qRgb(230, 30, 30)));
  EXPECT_TRUE(Near(PixelAt(*picture, 3, 27), qRgb(40, 40, 220)));
}

// PNG is lossless, so these checks compare exact values rather than using Near.
TEST(LoadPicture, DecidesByContentNotByName) {
  TempDir dir;
  QImage image(3, 2, QImage::Format_RGB32);
  image.fill(qRgb(1, 2, 3));
  image.setPixel(2, 1, qRgb(250, 128, 7));
  const std::string path = dir.File("really a png.jpg");
  SaveQImage(image, path, "png");
  const auto picture = LoadPicture(path);
  ASSERT_EQ(picture->PixelWidth(), 3);
  // Byte 2 is red, which was written as 1.
  EXPECT_EQ(PixelAt(*picture, 0, 0)[2], 1);
  const std::uint8_t* last = PixelAt(*picture, 2, 1);
  EXPECT_EQ(Rgb({last[2], last[1], last[0]}), Rgb({250, 128, 7}));
  // And a BMP named .png.
  const IndexedPicture p = PictureFor(BmpForm::Rgb24, 4, 3);
  const std::string bmpPath = dir.File("bitmap.png");
  fixtures::WriteFile(bmpPath, fixtures::EncodeBmp(p, BmpForm::Rgb24, false));
  ExpectPixels(*LoadPicture(bmpPath), p, "bmp named .png");
}

// The expected bytes are the colour channels exactly as written. No compositing over a background
// happens, even at alpha 0.
TEST(LoadPicture, AlphaIsDroppedNotBlended) {
  TempDir dir;
  QImage image(2, 1, QImage::Format_ARGB32);
  image.setPixel(0, 0, qRgba(200, 100, 50, 0));    // fully transparent
  image.setPixel(1, 0, qRgba(10, 220, 130, 128));  // half transparent
  const std::string path = dir.File("alpha.png");
  SaveQImage(image, path, "png");
  const auto picture = LoadPicture(path);
  EXPECT_EQ(Rgb({PixelAt(*picture, 0, 0)[2], PixelAt(*picture, 0, 0)[1], PixelAt(*picture, 0, 0)[0]}),
            Rgb({200, 100, 50}));
  EXPECT_EQ(Rgb({PixelAt(*picture, 1, 0)[2], PixelAt(*picture, 1, 0)[1], PixelAt(*picture, 1, 0)[0]}),
            Rgb({10, 220, 130}));
}

// Only the path changes here; the same 3x2 palette BMP is written each time.
TEST(LoadPicture, OddPathsLoad) {
  TempDir dir;
  const IndexedPicture p = PictureFor(BmpForm::Palette8, 3, 2);
  const auto bytes = fixtures::EncodeBmp(p, BmpForm::Palette8, false);
  // Chinese names with spaces.
  const std::filesystem::path chinese = dir.Path() / "图片 文件夹" / "雾中的 山.bmp";
  std::filesystem::create_directories(chinese.parent_path());
  fixtures::WriteFile(chinese.string(), bytes);
  ExpectPixels(*LoadPicture(chinese.string()), p, "chinese path");
  // A path of more than 300 characters.
  std::filesystem::path deep = dir.Path();
  // Six components of 50 letters plus separators push the path past 300 characters.
  for (int i = 0; i < 6; ++i) deep /= std::string(50, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  const std::string longPath = (deep / "picture.bmp").string();
  ASSERT_GT(longPath.size(), 300u);
  fixtures::WriteFile(longPath, bytes);
  ExpectPixels(*LoadPicture(longPath), p, "long path");
}

// Each case must fail with the file's path in the message, a known reason phrase, the expected
// Kind, and e.path() equal to the path.
TEST(LoadPicture, BadFilesSayWhichFileAndWhy) {
  TempDir dir;
  using Kind = PictureLoadError::Kind;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
    Kind kind;
  };
  const std::string text = "This is a letter, not a picture.\n";
  std::vector<std::uint8_t> bmp = fixtures::EncodeBmp(PictureFor(BmpForm::Rgb24, 8, 8), BmpForm::Rgb24, false);
  // A little-endian TIFF header whose first directory, at offset 8, has zero entries.
  std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Found by fuzzing: a negative width in the header once overflowed the size arithmetic.
  std::vector<std::uint8_t> negativeWidth = bmp;
  // The width field at offset 18 becomes 0x80000001 little-endian, which reads as −2147483647 when
  // signed.
  negativeWidth[18] = 0x01, negativeWidth[19] = 0x00, negativeWidth[20] = 0x00, negativeWidth[21] = 0x80;
  std::vector<std::uint8_t> zeroHeight = bmp;
  // The height field at offset 22 is zeroed, so the header claims 8x0.
  zeroHeight[22] = zeroHeight[23] = zeroHeight[24] = zeroHeight[25] = 0;
  const Case cases[] = {
      {"empty.jpg", {}, "is empty (0 bytes)", Kind::Empty},
      {"letter.jpg", {text.begin(), text.end()}, "not a picture", Kind::NotAPicture},
      {"header-cut.bmp", {bmp.begin(), bmp.begin() + 20}, "corrupt or truncated BMP", Kind::Corrupt},
      {"random.bmp", std::vector<std::uint8_t>(500, 0x5C), "not a picture", Kind::NotAPicture},
      // Found by fuzzing: a BMP header of 9 bytes that Qt decodes without giving a size first,
      // so no limit could have been decided before decoding.
      {"header-9.bmp", {0x42, 0x4D, 0x56, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x3E, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x49, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFA, 0x3F, 0x00, 0xE0, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
       "its header gives no size", Kind::Corrupt},
      // A format Qt's plugins read but nothing here checks never reaches its decoder.
      {"anim.mng",
       {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 28, 'M', 'H', 'D', 'R', 0, 0, 0, 9, 0, 0,
        0, 6, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
       "unsupported picture format (MNG)", Kind::Unsupported},
      {"negative-width.bmp", negativeWidth, "corrupt BMP picture (its header gives a size of -2147483647x8", Kind::Corrupt},
      {"zero-height.bmp", zeroHeight, "corrupt BMP picture (its header gives a size of 8x0", Kind::Corrupt},
  };
  // Copied into a vector so the TIFF case, whose outcome depends on Qt's plugins, can be appended.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A TIFF header with an empty directory: corrupt where Qt has a TIFF reader, unsupported where not.
  if (QImageReader::supportedImageFormats().contains("tiff")) {
    all.push_back({"scan.tif", tiff, "corrupt or truncated TIFF picture", Kind::Corrupt});
  } else {
    all.push_back({"scan.tif", tiff, "unsupported picture format (TIFF)", Kind::Unsupported});
  }
  // Every case reuses its own name in the same TempDir. A load that succeeds is a failure.
  for (const Case& c : all) {
    const std::string path = dir.File(c.name);
    fixtures::WriteFile(path, c.bytes);
    try {
      LoadPicture(path);
      ADD_FAILURE() << c.name << " loaded";
    } catch (const PictureLoadError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(path), std::string::npos) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.path(), path);
    }
  }
  // Missing file, missing parent directory, and a directory passed as the file all get distinct
  // messages.
  EXPECT_NE(LoadError(dir.File("nothing here.bmp")).find("no such file"), std::string::npos);
  EXPECT_NE(LoadError(dir.File("nothing/here.bmp")).find("no such file"), std::string::npos);
  EXPECT_NE(LoadError(dir.Path().string()).find("is a directory"), std::string::npos);
}

TEST(LoadPicture, UnreadableFileIsReported) {
  // Skipped when running as root, because the permission change below would not stop the read.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from reading";
  TempDir dir;
  const std::string path = dir.File("locked.bmp");
  fixtures::WriteFile(path, fixtures::EncodeBmp(PictureFor(BmpForm::Rgb24, 2, 2), BmpForm::Rgb24, false));
  // No permissions, so opening fails even though the file exists.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  const std::string message = LoadError(path);
  EXPECT_NE(message.find("cannot be read"), std::string::npos) << message;
  EXPECT_NE(message.find(path), std::string::npos) << message;
}

// Patches a baseline JPEG's frame header (SOF0) to claim another size.
std::vector<std::uint8_t> WithFrameSize(std::vector<std::uint8_t> jpeg, int width, int height) {
  // i + 9 < size keeps bytes up to i + 8 in range. The SOF0 layout is marker (2), length (2),
  // precision (1), height (2), then width (2), so the height lands at i+5..i+6 and the width at
  // i+7..i+8.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  // Leaves the bytes unchanged, so the size test that follows would also fail.
  ADD_FAILURE() << "no baseline frame header";
  return jpeg;
}

// Only the headers claim 65000x65000. The one-second limit shows the refusal comes from the
// header, before any decoding or allocation of that size.
TEST(LoadPicture, OversizedHeadersAreRefusedAtOnce) {
  TempDir dir;
  const std::string small = dir.File("small.jpg");
  SaveQImage(Quadrants(16, 16), small, "jpeg");
  const std::string huge = dir.File("huge.jpg");
  fixtures::WriteFile(huge, WithFrameSize(fixtures::ReadFile(small), 65000, 65000));
  const auto start = std::chrono::steady_clock::now();
  const std::string message = LoadError(huge);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(message.find("too large"), std::string::npos) << message;
  EXPECT_NE(message.find("65000x65000"), std::string::npos) << message;
  EXPECT_LT(elapsed, std::chrono::seconds(1));

  // BMP headers with almost no pixels behind them: 30000 x 30000 at 24 bits needs 2.7 GB, and
  // 17000 x 17000 is more than Qt's BMP reader takes (16384 x 16384 pixels).
  std::vector<std::uint8_t> bmp = fixtures::EncodeBmp(PictureFor(BmpForm::Rgb24, 2, 2), BmpForm::Rgb24, false);
  // Writes v little-endian into the 2x2 BMP, matching the byte order of the BMP header fields.
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::string hugeBmp = dir.File("huge.bmp");
  // The largest sides a header can claim once overflowed the size arithmetic (found by fuzzing).
  for (const std::uint32_t side : {30000u, 17000u, 0x7FFFFFFFu}) {
    put32(18, side);
    put32(22, side);
    fixtures::WriteFile(hugeBmp, bmp);
    const std::string refused = LoadError(hugeBmp);
    EXPECT_NE(refused.find("too large"), std::string::npos) << refused;
    EXPECT_NE(refused.find(std::to_string(side) + "x" + std::to_string(side)), std::string::npos) << refused;
  }
}

TEST(LoadPicture, TruncatedJpegShowsWhatDecodedAtFullSize) {
  TempDir dir;
  // Busy content, so most of the file is scan data and a cut lands inside it.
  QImage image(128, 128, QImage::Format_RGB32);
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      // Rows 0–15 are flat green, and the rest is noisy so that most of the file is scan data.
      image.setPixel(x, y, y < 16 ? qRgb(30, 200, 40) : qRgb((x * 37 + y * 11) % 256, (x * y) % 256, (x ^ y) % 256));
    }
  }
  const std::string whole = dir.File("whole.jpg");
  SaveQImage(image, whole, "jpeg");
  std::vector<std::uint8_t> bytes = fixtures::ReadFile(whole);
  // Halving the file cuts inside the scan. The loader must still return 128x128, with the green
  // top band decoded.
  bytes.resize(bytes.size() / 2);
  const std::string cut = dir.File("cut.jpg");
  fixtures::WriteFile(cut, bytes);
  const auto picture = LoadPicture(cut);
  ASSERT_EQ(picture->PixelWidth(), 128);
  ASSERT_EQ(picture->PixelHeight(), 128);
  EXPECT_TRUE(Near(PixelAt(*picture, 5, 5), qRgb(30, 200, 40))) << "the top decoded";
  // Cut inside the headers, nothing decodes: refused.
  bytes.resize(120);
  fixtures::WriteFile(cut, bytes);
  EXPECT_NE(LoadError(cut).find("corrupt or truncated JPEG"), std::string::npos) << LoadError(cut);
}

// Each case drops the last (h+1)/2 rows plus one byte and then checks which rows survived.
TEST(LoadPicture, TruncatedBmpShowsTheRowsItHasAndBlackForTheRest) {
  TempDir dir;
  for (const BmpForm form : {BmpForm::Rgb24, BmpForm::Palette8, BmpForm::Rgb555}) {
    for (const bool topDown : {true, false}) {
      for (const auto& [w, h] : {std::pair{4, 6}, std::pair{1, 5}}) {
        const IndexedPicture p = PictureFor(form, w, h);
        std::vector<std::uint8_t> bytes = fixtures::EncodeBmp(p, form, topDown);
        // Rows are padded to 32 bits: Rgb24 at width 4 gives (96+31)/32·4 = 12 bytes, and Palette8
        // at width 1 gives 4.
        const std::size_t rowBytes = static_cast<std::size_t>((w * fixtures::BitsPerPixel(form) + 31) / 32 * 4);
        // Half the rows go, and one byte more, cutting a row short.
        const int missing = (h + 1) / 2;
        const int partial = 1;
        // For h = 6 this removes 3 rows plus 1 byte. That leaves 2 whole rows, with the 3rd partly
        // stored.
        bytes.resize(bytes.size() - missing * rowBytes - partial);
        const std::string path = dir.File("cut.bmp");
        fixtures::WriteFile(path, bytes);
        const std::string what = fixtures::FormName(form) + (topDown ? " top-down " : " bottom-up ") +
                                 std::to_string(w) + "x" + std::to_string(h);
        std::shared_ptr<platform::StdPicture> picture;
        ASSERT_NO_THROW(picture = LoadPicture(path)) << what;
        ASSERT_EQ(picture->PixelHeight(), h) << what;
        // Stored rows come first from the top (top-down) or from the bottom (bottom-up); the
        // partly stored row counts as missing.
        const int stored = h - missing - partial;
        for (int y = 0; y < h; ++y) {
          // For h = 6 with stored = 2: top-down keeps y = 0 and 1, and bottom-up keeps y = 4 and
          // 5.
          const bool present = topDown ? y < stored : y >= h - stored;
          for (int x = 0; x < w; ++x) {
            const std::uint8_t* px = PixelAt(*picture, x, y);
            // Missing pixels must equal a default Rgb.
            const Rgb want = present ? p.Colour(x, y) : Rgb{};
            ASSERT_EQ(Rgb({px[2], px[1], px[0]}), want) << what << " pixel " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(LoadPicture, BmpWithNoPixelsIsRefused) {
  TempDir dir;
  std::vector<std::uint8_t> bytes = fixtures::EncodeBmp(PictureFor(BmpForm::Rgb24, 1, 1), BmpForm::Rgb24, true);
  // A 1x1 Rgb24 row is 3 bytes padded to 4, so removing 4 bytes leaves only the headers.
  bytes.resize(bytes.size() - 4);  // its only row
  const std::string path = dir.File("headers only.bmp");
  fixtures::WriteFile(path, bytes);
  EXPECT_NE(LoadError(path).find("corrupt or truncated BMP"), std::string::npos) << LoadError(path);
}

}  // namespace
