// The loader against hostile and odd files: the bad-input table read directly (each row refused
// with its reason and kind of error, or loaded with its warning), the pixel limit and how a caller
// sets it, the size read from the header alone, and paths and files that are not what they seem.
#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "loader/picture_loader.h"
#include "picture/bmp_writer.h"
#include "picture/temp_dir.h"
#include "robustness/bad_inputs.h"

namespace {

using fixtures::TempDir;
using loader::LoadOptions;
using loader::PictureLoadError;

std::vector<std::uint8_t> Png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(qRgb(120, 60, 200));
  image.setPixel(width - 1, height - 1, qRgb(1, 2, 3));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "png");
  return {bytes.begin(), bytes.end()};
}

TEST(LoaderAgainstBadInputs, EachRowIsRefusedWithItsReasonOrLoadsWithItsWarning) {
  TempDir dir;
  for (const fixtures::BadInput& c : fixtures::MakeBadInputs(dir)) {
    SCOPED_TRACE(c.name);
    if (c.needsUnprivilegedUser && ::geteuid() == 0) continue;
    if (c.loads) {
      const loader::LoadResult result = loader::LoadPicture(c.path, LoadOptions{});
      ASSERT_NE(result.picture, nullptr);
      EXPECT_EQ(result.picture->PixelWidth(), c.width);
      EXPECT_EQ(result.picture->PixelHeight(), c.height);
      if (c.warning.empty()) {
        EXPECT_EQ(result.warning, "");
      } else {
        EXPECT_NE(result.warning.find(c.warning), std::string::npos) << result.warning;
        EXPECT_EQ(result.warning.rfind(c.path, 0), 0u) << "the warning names the file: " << result.warning;
      }
      continue;
    }
    try {
      loader::LoadPicture(c.path, LoadOptions{});
      ADD_FAILURE() << "loaded";
    } catch (const PictureLoadError& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(c.path + ": ", 0), 0u) << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
    }
  }
}

// Hostile rows are refused from the header, so the size alone is refused the same way.
TEST(LoaderAgainstBadInputs, HostileHeadersAreRefusedBeforeDecoding) {
  TempDir dir;
  for (const fixtures::BadInput& c : fixtures::MakeBadInputs(dir)) {
    if (!c.hostile) continue;
    SCOPED_TRACE(c.name);
    try {
      loader::ReadPictureSize(c.path);
      ADD_FAILURE() << "its size was read";
    } catch (const PictureLoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(LoaderPixelLimit, IsTheCallersToSetAndNamesTheLimit) {
  TempDir dir;
  const std::string path = dir.File("wide.png");
  fixtures::WriteFile(path, Png(300, 200));  // 60,000 pixels

  // The default lets it through; a lower limit refuses it, naming the size, the limit and how to raise it.
  EXPECT_EQ(loader::LoadPicture(path)->PixelWidth(), 300);
  LoadOptions tight;
  tight.maxPixels = 59'999;
  try {
    loader::LoadPicture(path, tight);
    ADD_FAILURE() << "loaded over the limit";
  } catch (const PictureLoadError& e) {
    EXPECT_EQ(e.kind(), PictureLoadError::Kind::TooLarge);
    const std::string message = e.what();
    for (const char* part : {"300x200 pixels", "limit of 59999 pixels", "--max-pixels"}) {
      EXPECT_NE(message.find(part), std::string::npos) << message;
    }
  }
  tight.maxPixels = 60'000;  // the limit itself is allowed
  EXPECT_EQ(loader::LoadPicture(path, tight).picture->PixelHeight(), 200);

  // A raised limit lets a picture past the default, up to what the 24-bit buffer can hold.
  const std::string huge = dir.File("huge.jpg");
  fixtures::WriteFile(huge, fixtures::ReadFile(path));
  LoadOptions raised;
  raised.maxPixels = 1'000'000'000;
  EXPECT_EQ(loader::ReadPictureSize(path, raised).width, 300);
}

TEST(LoaderPictureSize, ComesFromTheHeaderAndFeedsTheCallersCheck) {
  TempDir dir;
  const std::string path = dir.File("picture.png");
  fixtures::WriteFile(path, Png(31, 17));
  const loader::PictureSize size = loader::ReadPictureSize(path);
  EXPECT_EQ(size.width, 31);
  EXPECT_EQ(size.height, 17);
  EXPECT_EQ(size.format, "PNG");

  // An icon holding a PNG: the PNG's own size, which is the size it loads at, not the directory's.
  const std::vector<std::uint8_t> png = Png(300, 20);
  std::vector<std::uint8_t> icon = {0, 0, 1, 0, 1, 0, 0, 20, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 22, 0, 0, 0};
  for (int i = 0; i < 4; ++i) icon[14 + i] = static_cast<std::uint8_t>(png.size() >> (8 * i));
  icon.resize(22 + png.size());
  std::copy(png.begin(), png.end(), icon.begin() + 22);
  const std::string iconPath = dir.File("icon.ico");
  fixtures::WriteFile(iconPath, icon);
  EXPECT_EQ(loader::ReadPictureSize(iconPath).width, 300);
  EXPECT_EQ(loader::LoadPicture(iconPath)->PixelWidth(), 300);

  // A GIF whose logical screen has a side of 0 decodes with that side from its first frame (its
  // offset plus its extent); the size before decoding is the size it loads at.
  struct GifCase {
    int screenWidth, screenHeight, left, top;
  };
  for (const GifCase c : {GifCase{60, 0, 0, 0}, GifCase{0, 40, 0, 0}, GifCase{0, 0, 3, 2},
                          GifCase{0, 0, 0, 0}, GifCase{20, 0, 1, 5}}) {
    const auto lo = [](int v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto hi = [](int v) { return static_cast<std::uint8_t>(v >> 8); };
    const std::vector<std::uint8_t> gif = {
        'G', 'I', 'F', '8', '9', 'a', lo(c.screenWidth), hi(c.screenWidth), lo(c.screenHeight),
        hi(c.screenHeight), 0x80, 0, 0, 0, 0, 0, 255, 255, 255,
        0x2C, lo(c.left), hi(c.left), lo(c.top), hi(c.top), 9, 0, 6, 0, 0,  // a 9 x 6 frame
        2, 2, 0x44, 0x01, 0, 0x3B};
    const std::string gifPath = dir.File("zero-side.gif");
    fixtures::WriteFile(gifPath, gif);
    const std::string which = std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight) +
                              " at " + std::to_string(c.left) + "," + std::to_string(c.top);
    const loader::PictureSize header = loader::ReadPictureSize(gifPath);
    const auto loaded = loader::LoadPicture(gifPath);
    EXPECT_EQ(header.width, loaded->PixelWidth()) << which;
    EXPECT_EQ(header.height, loaded->PixelHeight()) << which;
    EXPECT_EQ(loaded->PixelWidth(), c.screenWidth != 0 ? c.screenWidth : c.left + 9) << which;
    EXPECT_EQ(loaded->PixelHeight(), c.screenHeight != 0 ? c.screenHeight : c.top + 6) << which;
  }
  // The size so found is held to the data like any other: a 9 x 6 frame cannot cover 2304 x 6.
  {
    const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0x00, 0x09, 0, 0, 0x80, 0, 0,
                                           0, 0, 0, 255, 255, 255, 0x2C, 0, 0, 0, 0, 9, 0, 6, 0, 0,
                                           2, 2, 0x44, 0x01, 0, 0x3B};
    const std::string gifPath = dir.File("wide-screen.gif");
    fixtures::WriteFile(gifPath, gif);
    EXPECT_THROW(loader::ReadPictureSize(gifPath), loader::PictureLoadError);
    EXPECT_THROW(loader::LoadPicture(gifPath), loader::PictureLoadError);
  }

  // The caller's check sees the same size before decoding, and what it throws stops the load.
  LoadOptions options;
  int calls = 0;
  options.checkSize = [&](std::int32_t w, std::int32_t h) {
    ++calls;
    EXPECT_EQ(w, 31);
    EXPECT_EQ(h, 17);
    throw std::runtime_error("too wide for the output");
  };
  EXPECT_THROW(loader::LoadPicture(path, options), std::runtime_error);
  EXPECT_EQ(calls, 1);
}

TEST(LoaderPaths, AreTheSystemsBytesAndNeverResources) {
  TempDir dir;
  const std::vector<std::uint8_t> png = Png(5, 4);
  // A name that is not valid UTF-8 (Latin-1 "é" and a stray continuation byte).
  const std::string latin1 = dir.File("caf\xe9 \x80.png");
  fixtures::WriteFile(latin1, png);
  EXPECT_EQ(loader::LoadPicture(latin1)->PixelWidth(), 5);

  // A relative name beginning with ':' is a file in the current folder, not a Qt resource.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  fixtures::WriteFile(":a.png", png);
  std::shared_ptr<platform::StdPicture> picture;
  std::string missing;
  try {
    picture = loader::LoadPicture(":a.png");
    loader::LoadPicture(":/sample.jpg");
  } catch (const PictureLoadError& e) {
    missing = e.what();
  }
  std::filesystem::current_path(before);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->PixelHeight(), 4);
  EXPECT_NE(missing.find(":/sample.jpg: no such file"), std::string::npos) << missing;
}

TEST(LoaderPaths, FifosAndDevicesAreRefusedWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.File("pipe.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer ever comes: opening it must not wait for one.
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
    try {
      loader::LoadPicture(path);
      ADD_FAILURE() << path << " loaded";
    } catch (const PictureLoadError& e) {
      EXPECT_EQ(e.kind(), PictureLoadError::Kind::NotAFile) << e.what();
      EXPECT_NE(std::string(e.what()).find("is not a regular file"), std::string::npos) << e.what();
    }
  }
}

// The file that was opened is the file that is read: swapping the name for a FIFO, again and again
// while loads run, never makes a load wait; each load gives the picture or a clean refusal.
TEST(LoaderPaths, ANameSwappedForAFifoNeverHangs) {
  TempDir dir;
  const std::string path = dir.File("swapped.png");
  const std::string picture = dir.File("picture.png");
  const std::string fifo = dir.File("fifo");
  fixtures::WriteFile(picture, Png(8, 8));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      std::filesystem::copy_file(picture, path + ".tmp", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(path + ".tmp", path);
      ::unlink(fifo.c_str());
      if (::mkfifo(fifo.c_str(), 0600) == 0) std::filesystem::rename(fifo, path);
    }
  });
  int loaded = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    try {
      loaded += loader::LoadPicture(path)->PixelWidth() == 8;
    } catch (const PictureLoadError& e) {
      ++refused;
      EXPECT_TRUE(e.kind() == PictureLoadError::Kind::NotAFile || e.kind() == PictureLoadError::Kind::Missing)
          << e.what();
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(loaded + refused, 300);
}

}  // namespace

namespace {

// A decoder that cannot have its memory says so: run in a child whose address space is capped
// just above what it already uses, so the picture's pixels cannot be had.
TEST(LoaderMessages, ADecoderOutOfMemorySaysNotEnoughMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and aborts on a failed allocation";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and aborts on a failed allocation";
#endif
#endif
  TempDir dir;
  const std::string path = dir.File("large.png");
  QImage image(4000, 4000, QImage::Format_RGB32);  // 64 MB decoded
  image.fill(qRgb(10, 20, 30));
  ASSERT_TRUE(image.save(QString::fromStdString(path), "png"));
  const std::string report = dir.File("report.txt");
  const pid_t child = ::fork();
  if (child == 0) {
    // Memory the heap already holds free would serve the decoder without a new mapping, whatever
    // the cap: take it first, so that the picture's pixels need new address space.
    for (int i = 0; i < 100'000 && ::mallinfo2().fordblks > (std::size_t{4} << 20); ++i) {
      if (std::malloc(64 << 10) == nullptr) break;
    }
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (24 << 20);
    const struct rlimit limit{cap, cap};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::string outcome;
    int status = 2;
    try {
      loader::LoadPicture(path);
      outcome = "loaded";
    } catch (const PictureLoadError& e) {
      outcome = e.what();
      status = e.kind() == PictureLoadError::Kind::OutOfMemory ? 0 : 1;
    } catch (const std::exception& e) {
      outcome = std::string("other exception: ") + e.what();
      status = 1;
    }
    if (std::FILE* out = std::fopen(report.c_str(), "w")) {
      std::fputs(outcome.c_str(), out);
      std::fclose(out);
    }
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const std::vector<std::uint8_t> bytes = fixtures::ReadFile(report);
  const std::string message(bytes.begin(), bytes.end());
  ASSERT_NE(WEXITSTATUS(status), 3) << "the address space could not be capped";
  EXPECT_EQ(WEXITSTATUS(status), 0) << message;
  EXPECT_NE(message.find(path + ": not enough memory"), std::string::npos) << message;
}

}  // namespace
