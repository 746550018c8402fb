#include "robustness/bad_inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <cstdlib>
#include <filesystem>

#include "picture/bmp_writer.h"

namespace fixtures {
namespace {

QImage Gradient(int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixel(x, y, qRgb(40 + 3 * x, 30 + 2 * y, 200 - x - y));
  return image;
}

std::vector<std::uint8_t> Encode(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  if (std::string(format) == "jpeg") writer.setQuality(90);
  if (!writer.write(image)) std::abort();
  return {bytes.begin(), bytes.end()};
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The offset of the first byte of entropy-coded data: just after the start-of-scan segment.
std::size_t ScanDataStart(const std::vector<std::uint8_t>& jpeg) {
  for (std::size_t i = 2; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  std::abort();
}

// The JPEG with its baseline frame header (SOF0) patched to claim another size.
std::vector<std::uint8_t> WithFrameSize(std::vector<std::uint8_t> jpeg, int width, int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  std::abort();
}

}  // namespace

std::vector<BadInput> MakeBadInputs(const TempDir& dir) {
  std::vector<BadInput> cases;
  const auto add = [&](BadInput c, const std::vector<std::uint8_t>& bytes) {
    WriteFile(c.path, bytes);
    cases.push_back(std::move(c));
  };
  const std::vector<std::uint8_t> jpeg = Encode(Gradient(64, 48), "jpeg");
  const std::vector<std::uint8_t> png = Encode(Gradient(20, 10), "png");
  const std::vector<std::uint8_t> bmp = Encode(Gradient(30, 20), "bmp");

  add({"zero-byte file", dir.File("empty.jpg"), false, 0, 0, "is empty"}, {});
  const std::string text = "Shopping list: milk, eggs, bread.\n";
  add({"text file named .bmp", dir.File("notes.bmp"), false, 0, 0, "not a picture"},
      {text.begin(), text.end()});

  // Truncated files show what decoded, at full size; a JPEG cut inside its headers is refused.
  const std::size_t scan = ScanDataStart(jpeg);
  add({"truncated JPEG", dir.File("truncated.jpg"), true, 64, 48, ""},
      {jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan + (jpeg.size() - scan) / 2)});
  add({"JPEG cut inside its headers", dir.File("headers-only.jpg"), false, 0, 0, "corrupt or truncated JPEG"},
      {jpeg.begin(), jpeg.begin() + 120});
  add({"truncated BMP", dir.File("truncated.bmp"), true, 30, 20, ""},
      {bmp.begin(), bmp.begin() + static_cast<std::ptrdiff_t>(bmp.size() / 2)});

  // Corrupted scan data decodes to wrong colours, as image viewers show it.
  std::vector<std::uint8_t> corrupted = jpeg;
  for (std::size_t i = scan + 20; i < corrupted.size() - 40; i += 7) corrupted[i] = static_cast<std::uint8_t>(i * 37 % 255);
  add({"JPEG with corrupted scan data", dir.File("corrupted.jpg"), true, 64, 48, ""}, corrupted);

  std::vector<std::uint8_t> hugeBmp(bmp.begin(), bmp.begin() + 200);
  Put32(hugeBmp, 18, 60000);
  Put32(hugeBmp, 22, 60000);
  add({"BMP header claiming 60000 x 60000", dir.File("huge.bmp"), false, 0, 0, "too large"}, hugeBmp);

  add({"JPEG header claiming 65000 x 65000", dir.File("huge.jpg"), false, 0, 0, "too large"},
      WithFrameSize(jpeg, 65000, 65000));

  // Within the size limit, but a few kilobytes cannot hold 520 million pixels: decoding would make
  // up gigabytes of grey.
  add({"JPEG header claiming 26000 x 20000 over a few kilobytes", dir.File("bomb.jpg"), false, 0, 0,
       "cannot hold the 26000x20000 pixels its header claims"},
      WithFrameSize(jpeg, 26000, 20000));

  add({"PNG named .jpg", dir.File("really-a-png.jpg"), true, 20, 10, ""}, png);

  const std::string directory = dir.File("a folder.jpg");
  std::filesystem::create_directory(directory);
  cases.push_back({"directory", directory, false, 0, 0, "is a directory"});

  // Readable by nobody but its owner (root, when the tests run as root).
  BadInput locked{"file without read permission", dir.File("locked.jpg"), false, 0, 0, "cannot be read"};
  locked.needsUnprivilegedUser = true;
  add(locked, jpeg);
  ::chmod(locked.path.c_str(), 0);

  const std::string chinese = dir.File("我的 照片 2024.jpg");
  add({"path with Chinese characters and spaces", chinese, true, 64, 48, ""}, jpeg);

  std::filesystem::path longPath = dir.Path();
  while (longPath.string().size() < 260) longPath /= std::string(40, 'd');
  std::filesystem::create_directories(longPath);
  std::string longFile = (longPath / "x").string();
  longFile += std::string(300 - longFile.size() - 4, 'p') + ".bmp";
  add({"path of 300 characters", longFile, true, 30, 20, ""}, bmp);
  return cases;
}

std::string UnprivilegedPrefix() {
  if (::geteuid() != 0) return "";
  if (std::system("command -v setpriv >/dev/null 2>&1") != 0) return "";
  return "setpriv --reuid=65534 --regid=65534 --clear-groups ";
}

}  // namespace fixtures
