#include "loader/picture_loader.h"

#include "loader/bmp_info.h"
#include "loader/jpeg_frame.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace loader {

namespace {

// The largest pixel buffer a picture may need: its 24-bit rows, padded to 4 bytes, must be
// countable in a signed 32-bit byte count, as the image buffer that imports it requires.
constexpr std::int64_t kLargestBufferBytes = INT32_MAX;

// Qt's BMP reader takes no picture of more pixels than this (16384 x 16384).
constexpr std::int64_t kBmpReaderLargestPixels = std::int64_t{16384} * 16384;

std::int64_t PaddedStride(std::int64_t width) { return (3 * width + 3) & ~std::int64_t{3}; }

// Decoders may hold the picture at 4 bytes a pixel before it is reduced to 3, so their own
// allocation limit is set to what the largest importable picture takes at that depth (in MiB).
constexpr int kDecoderAllocationLimitMiB =
    static_cast<int>((kLargestBufferBytes / 3 * 4 + (1 << 20) - 1) >> 20);

using Kind = PictureLoadError::Kind;

[[noreturn]] void Fail(const std::string& path, Kind kind, const std::string& why) {
  throw PictureLoadError(kind, path, path + ": " + why);
}

// Recognises the signatures of common picture formats that no image reader here decodes, so
// such a file is called an unsupported picture rather than "not a picture".
const char* UnsupportedFormatName(const QByteArray& head) {
  const auto starts = [&](std::string_view magic, int at = 0) {
    return head.size() >= at + static_cast<int>(magic.size()) &&
           std::memcmp(head.constData() + at, magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("II*\0"sv) || starts("MM\0*"sv)) return "TIFF";
  if (starts("RIFF"sv) && starts("WEBP"sv, 8)) return "WebP";
  if (starts("ftypheic"sv, 4) || starts("ftypheix"sv, 4) || starts("ftypmif1"sv, 4) ||
      starts("ftypmsf1"sv, 4)) {
    return "HEIF";
  }
  if (starts("ftypavif"sv, 4)) return "AVIF";
  if (starts("\0\0\0\x0cjP  "sv) || starts("\xff\x4f\xff\x51"sv)) return "JPEG 2000";
  if (starts("\xff\x0a"sv) || starts("\0\0\0\x0cJXL "sv)) return "JPEG XL";
  if (starts("8BPS"sv)) return "Photoshop";
  if (starts("gimp xcf"sv)) return "GIMP XCF";
  if (starts("\x76\x2f\x31\x01"sv)) return "OpenEXR";
  if (starts("#?RADIANCE"sv)) return "Radiance HDR";
  if (starts("DDS "sv)) return "DirectDraw Surface";
  return nullptr;
}

// Recognises the signatures of the formats that are decoded here, so a file that starts like one
// but whose header cannot be read is called corrupt rather than "not a picture".
const char* KnownFormatName(const QByteArray& head) {
  const auto starts = [&](std::string_view magic) {
    return head.size() >= static_cast<int>(magic.size()) &&
           std::memcmp(head.constData(), magic.data(), magic.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (starts("BM"sv)) return "BMP";
  if (starts("\xff\xd8\xff"sv)) return "JPEG";
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "PNG";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "GIF";
  return nullptr;
}

// What the loader learns of the file before any decoder sees it.
struct FileFacts {
  std::uintmax_t size = 0;
  std::string head;  // the first bytes, enough for every header this loader looks into
};

// Checks the file itself, so the common failures get a precise reason, and reads its first bytes.
FileFacts CheckFile(const std::string& path, const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (error || !std::filesystem::exists(status)) {
    if (error && error != std::errc::no_such_file_or_directory &&
        error != std::errc::not_a_directory) {
      Fail(path, Kind::Unreadable, "cannot be read (" + error.message() + ")");
    }
    Fail(path, Kind::Missing, "no such file");
  }
  if (std::filesystem::is_directory(status)) Fail(path, Kind::NotAFile, "is a directory, not a picture file");
  if (!std::filesystem::is_regular_file(status)) Fail(path, Kind::NotAFile, "is not a regular file");

  errno = 0;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) {
    const int code = errno;
    Fail(path, Kind::Unreadable, std::string("cannot be read (") +
                   (code != 0 ? std::strerror(code) : "it could not be opened") + ")");
  }
  FileFacts facts;
  facts.size = std::filesystem::file_size(file, error);
  if (!error && facts.size == 0) Fail(path, Kind::Empty, "is empty (0 bytes)");
  facts.head.resize(128);
  stream.read(facts.head.data(), static_cast<std::streamsize>(facts.head.size()));
  facts.head.resize(static_cast<std::size_t>(stream.gcount()));
  return facts;
}

void SetDecoderLimitsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { QImageReader::setAllocationLimit(kDecoderAllocationLimitMiB); });
}

std::string TooLargeReason(std::int64_t width, std::int64_t height) {
  return "too large: " + std::to_string(width) + "x" + std::to_string(height) + " pixels need " +
         // Unsigned 64 bits hold the product for any sides of up to 2^31 pixels.
         std::to_string(static_cast<std::uint64_t>(PaddedStride(width)) * static_cast<std::uint64_t>(height)) +
         " bytes at 24 bits per pixel, more than the " + std::to_string(kLargestBufferBytes) +
         " bytes a picture may take";
}

bool FitsBuffer(std::int64_t width, std::int64_t height) {
  if (width < 0 || height < 0) return false;
  // PaddedStride(width) * height <= kLargestBufferBytes, without overflowing for any int32 sides.
  return height == 0 || PaddedStride(width) <= kLargestBufferBytes / height;
}

// Copies the decoded picture into the 24-bit blue-green-red layout, rows top-down, each row
// padded to a multiple of 4 bytes. Alpha is dropped, not blended: the colour of a transparent
// pixel is kept as it is stored.
std::vector<std::uint8_t> ToBgr24(const QImage& decoded, std::int32_t stride) {
  const QImage::Format wanted =
      decoded.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
  const QImage image = decoded.format() == wanted ? decoded : decoded.convertToFormat(wanted);
  if (image.isNull()) throw std::bad_alloc();
  const std::int32_t width = image.width();
  const std::int32_t height = image.height();
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  for (std::int32_t y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    std::uint8_t* out = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (std::int32_t x = 0; x < width; ++x, out += 3) {
      out[0] = static_cast<std::uint8_t>(qBlue(in[x]));
      out[1] = static_cast<std::uint8_t>(qGreen(in[x]));
      out[2] = static_cast<std::uint8_t>(qRed(in[x]));
    }
  }
  return pixels;
}

// What Qt's BMP reader leaves to be mended: channels narrower than 8 bits come out shifted
// to the top of the byte (5-bit white as 248) and are widened to the full range; rows missing
// from a truncated file are made black, whatever the reader left in them.
void MendBmp(const BmpInfo& bmp, std::uintmax_t fileSize, std::int32_t width, std::int32_t height,
             std::int32_t stride, std::vector<std::uint8_t>& pixels) {
  if (bmp.width != width || (bmp.height != height && bmp.height != -height)) return;
  if (NeedsWidening(bmp)) {
    const auto tables = ChannelWideningTables(bmp);
    for (std::int32_t y = 0; y < height; ++y) {
      std::uint8_t* p = pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
      for (std::int32_t x = 0; x < width; ++x, p += 3) {
        p[0] = tables[2][p[0]];
        p[1] = tables[1][p[1]];
        p[2] = tables[0][p[2]];
      }
    }
  }
  const std::optional<std::uint64_t> needed = bmp.UncompressedPixelBytes();
  if (!needed || fileSize >= bmp.pixelOffset + *needed) return;
  const std::uint64_t rowBytes = *needed / static_cast<std::uint64_t>(height);
  const std::uint64_t present = fileSize > bmp.pixelOffset ? (fileSize - bmp.pixelOffset) / rowBytes : 0;
  // Rows are stored bottom-up unless the height is negative; the stored rows that are missing
  // are the last ones in the file.
  for (std::int64_t stored = static_cast<std::int64_t>(present); stored < height; ++stored) {
    const std::int64_t y = bmp.height < 0 ? stored : height - 1 - stored;
    std::memset(pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), 0,
                static_cast<std::size_t>(width) * 3);
  }
}

}  // namespace

std::shared_ptr<platform::StdPicture> LoadPicture(const std::string& path) {
  const std::filesystem::path file(path);
  const FileFacts facts = CheckFile(path, file);
  const std::optional<BmpInfo> bmp = ReadBmpInfo(facts.head);
  if (bmp) {
    // Qt's BMP reader refuses some oversized headers before reporting a size; say why here.
    const std::int64_t width = bmp->width;
    const std::int64_t height = bmp->height < 0 ? -static_cast<std::int64_t>(bmp->height) : bmp->height;
    if (width < 1 || height < 1) {
      Fail(path, Kind::Corrupt, "corrupt BMP picture (its header gives a size of " + std::to_string(bmp->width) +
                     "x" + std::to_string(bmp->height) + " pixels)");
    }
    if (!FitsBuffer(width, height)) Fail(path, Kind::TooLarge, TooLargeReason(width, height));
    if (width * height > kBmpReaderLargestPixels) {
      Fail(path, Kind::TooLarge, "too large: " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels; BMP pictures of at most " + std::to_string(kBmpReaderLargestPixels) +
                     " pixels can be read");
    }
  }
  SetDecoderLimitsOnce();

  QImageReader reader(QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size()))));
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);  // EXIF orientation, as photo viewers show it

  if (!reader.canRead()) {
    if (reader.error() == QImageReader::DeviceError) {
      Fail(path, Kind::Unreadable, "cannot be read (" + reader.errorString().toStdString() + ")");
    }
    const QByteArray head(facts.head.data(), static_cast<qsizetype>(facts.head.size()));
    if (const char* name = KnownFormatName(head)) {
      Fail(path, Kind::Corrupt, std::string("corrupt or truncated ") + name + " picture (its header cannot be read)");
    }
    if (const char* name = UnsupportedFormatName(head)) {
      Fail(path, Kind::Unsupported, std::string("unsupported picture format (") + name + ")");
    }
    Fail(path, Kind::NotAPicture, "not a picture (no BMP, JPEG or other known picture format inside)");
  }
  const std::string format = reader.format().toUpper().toStdString();

  // The size from the header, before any pixel is decoded. Qt's BMP reader gives a top-down
  // picture a negative height. A quarter turn from the EXIF orientation swaps the sides of the
  // buffer that will hold the picture.
  QSize headerSize = reader.size();
  if (headerSize.width() >= 0 && headerSize.height() < -1) headerSize.setHeight(-headerSize.height());
  if (headerSize.isValid()) {
    std::int64_t width = headerSize.width();
    std::int64_t height = headerSize.height();
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) std::swap(width, height);
    if (!FitsBuffer(width, height)) Fail(path, Kind::TooLarge, TooLargeReason(width, height));
  }
  if (format == "JPEG") {
    const std::optional<JpegFrame> frame = ReadJpegFrame(path);
    if (frame && frame->huffmanCoded &&
        facts.size < SmallestHuffmanJpegBytes(frame->width, frame->height)) {
      Fail(path, Kind::Corrupt,
           "corrupt or truncated JPEG picture (its " + std::to_string(facts.size) +
               " bytes cannot hold the " + std::to_string(frame->width) + "x" +
               std::to_string(frame->height) + " pixels its header claims)");
    }
  }

  // Decode into a zero-filled image of the header's size and format where the reader tells them:
  // decoders reuse it, so rows a decoder leaves unwritten come out zero, never uninitialised.
  QImage decoded;
  const QImage::Format headerFormat = reader.imageFormat();
  if (headerSize.isValid() && !headerSize.isEmpty() && headerFormat != QImage::Format_Invalid) {
    decoded = QImage(headerSize, headerFormat);
    if (!decoded.isNull()) decoded.fill(0);
  }
  if (!reader.read(&decoded) || decoded.isNull()) {
    const std::string why = reader.errorString().toStdString();
    if (reader.error() == QImageReader::DeviceError) Fail(path, Kind::Unreadable, "cannot be read (" + why + ")");
    if (reader.error() == QImageReader::UnsupportedFormatError) {
      Fail(path, Kind::Unsupported, "unsupported " + format + " variant (" + why + ")");
    }
    if (headerSize.isValid() &&
        static_cast<std::int64_t>(headerSize.width()) * headerSize.height() * 4 >
            (static_cast<std::int64_t>(QImageReader::allocationLimit()) << 20)) {
      Fail(path, Kind::TooLarge, "too large to decode: " + std::to_string(headerSize.width()) + "x" +
                     std::to_string(headerSize.height()) + " pixels");
    }
    Fail(path, Kind::Corrupt, "corrupt or truncated " + format + " picture (" + why + ")");
  }

  const std::int32_t width = decoded.width();
  const std::int32_t height = decoded.height();
  if (!FitsBuffer(width, height)) Fail(path, Kind::TooLarge, TooLargeReason(width, height));
  const auto stride = static_cast<std::int32_t>(PaddedStride(width));

  std::vector<std::uint8_t> pixels;
  try {
    pixels = ToBgr24(decoded, stride);
  } catch (const std::bad_alloc&) {
    Fail(path, Kind::OutOfMemory, "not enough memory to hold its " + std::to_string(width) + "x" +
                   std::to_string(height) + " pixels");
  }
  decoded = QImage();
  if (bmp && format == "BMP") MendBmp(*bmp, facts.size, width, height, stride, pixels);

  // The picture's physical size is its pixel size at the screen's density now, whatever density
  // the file records, so it always imports at its own pixel size.
  return std::make_shared<platform::StdPicture>(width, height, stride, std::move(pixels),
                                                platform::HiMetricFromPixels(width, true),
                                                platform::HiMetricFromPixels(height, false));
}

}  // namespace loader
