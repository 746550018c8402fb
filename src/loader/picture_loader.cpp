#include "loader/picture_loader.h"

#include "base/image_plugins.h"
#include "codecs/qt_codecs.h"

#include "loader/bmp_info.h"
#include "loader/picture_bounds.h"
#include "loader/picture_file.h"
#include "loader/jpeg_orientation.h"
#include "loader/plain_bmp_decoder.h"
#include "loader/plain_jpeg_decoder.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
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
const char* UnsupportedFormatName(std::string_view head) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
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

// The formats read here, as Qt names them (upper case).
bool IsReadFormat(const std::string& format) {
  static constexpr std::string_view kRead[] = {"BMP", "JPEG", "JPG", "PNG", "GIF", "PBM", "PGM",
                                               "PPM", "XBM", "XPM", "ICO", "CUR", "TIFF", "TIF",
                                               "WEBP"};
  for (const std::string_view name : kRead) {
    if (format == name) return true;
  }
  return false;
}

// Recognises the signatures of the formats that are decoded here, so a file that starts like one
// but whose header cannot be read is called corrupt rather than "not a picture".
const char* KnownFormatName(std::string_view head) {
  const auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  if (starts("BM"sv)) return "BMP";
  if (starts("\xff\xd8\xff"sv)) return "JPEG";
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "PNG";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "GIF";
  return nullptr;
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

// What Qt's BMP reader leaves to be mended: channels narrower than 8 bits come out shifted
// to the top of the byte (5-bit white as 248) and are widened to the full range; rows missing
// from a truncated file are made black, whatever the reader left in them.
void MendBmp(const BmpInfo& bmp, std::uintmax_t fileSize, std::int32_t width, std::int32_t height,
             std::int32_t stride, retinex::ZeroedBlock& pixels) {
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


// A file opened for decoding, its header read and checked: everything the loader knows before
// the first pixel is decoded.
class PreparedPicture {
 public:
  PreparedPicture(const std::string& path, const LoadOptions& options);
  LoadResult Decode();

  std::int64_t width = 0;  // as it will be imported (after the EXIF orientation)
  std::int64_t height = 0;
  std::string format;

 private:
  void CheckLimits(std::int64_t w, std::int64_t h) const;
  bool PrepareWithoutQt();
  void PrepareWithQt();
  LoadResult Result(std::int32_t w, std::int32_t h, std::int32_t stride, retinex::ZeroedBlock pixels) const;

  const std::string& path_;
  const LoadOptions& options_;
  PictureFile file_;
  std::string head_;  // the first bytes, enough for every header the loader looks into
  std::optional<BmpInfo> bmp_;
  std::unique_ptr<codecs::QtPictureReading> reading_;  // Qt's reader, once the file needs it
  codecs::QtSize headerSize_;
  std::string warning_;
  bool withoutQt_ = false;   // prepared by the loader alone, for its own JPEG or BMP reading
  int orientation_ = 1;      // of a JPEG prepared without Qt: how its decoded rows are turned
  bool triedPlain_ = false;  // libjpeg tried and gave up: Qt's reader decodes
};

void PreparedPicture::CheckLimits(std::int64_t w, std::int64_t h) const {
  if (w < 0 || h < 0) return;
  if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > options_.maxPixels) {
    Fail(path_, Kind::TooLarge,
         "too large: " + std::to_string(w) + "x" + std::to_string(h) + " pixels (" +
             std::to_string(static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h)) +
             ") are more than the limit of " + std::to_string(options_.maxPixels) +
             " pixels a picture may have; the limit can be raised (retinex --max-pixels N)");
  }
  if (!FitsBuffer(w, h)) Fail(path_, Kind::TooLarge, TooLargeReason(w, h));
}

PreparedPicture::PreparedPicture(const std::string& path, const LoadOptions& options)
    : path_(path), options_(options), file_(path) {
  head_ = file_.ReadAt(0, 4096);
  bmp_ = ReadBmpInfo(head_);
  if (bmp_) {
    // Qt's BMP reader refuses some oversized headers before reporting a size; say why here.
    const std::int64_t w = bmp_->width;
    const std::int64_t h = bmp_->height < 0 ? -static_cast<std::int64_t>(bmp_->height) : bmp_->height;
    if (w < 1 || h < 1) {
      Fail(path, Kind::Corrupt, "corrupt BMP picture (its header gives a size of " + std::to_string(bmp_->width) +
                     "x" + std::to_string(bmp_->height) + " pixels)");
    }
    CheckLimits(w, h);
    if (w * h > kBmpReaderLargestPixels) {
      Fail(path, Kind::TooLarge, "too large: " + std::to_string(w) + "x" + std::to_string(h) +
                     " pixels; BMP pictures of at most " + std::to_string(kBmpReaderLargestPixels) +
                     " pixels (16384 x 16384) can be read");
    }
  }
  // Qt's XBM reader decodes the whole picture to tell whether it can read it at all, before any
  // size is known, so the header's claims are checked before Qt sees the file.
  if (const auto xbm = ReadXbmSize(head_)) {
    CheckLimits(xbm->first, xbm->second);
    CheckPictureData(file_, "XBM", head_, kMaxJpegScans);
  }
  if (!PrepareWithoutQt()) PrepareWithQt();
}

// A plain JPEG with nothing to turn, or an uncompressed 24-bit BMP held whole, needs nothing of
// Qt: its header and data are checked here as for any such file, and the loader reads it itself
// (Decode). Anything else, or any doubt, is left to Qt's reader, which then checks the file from
// the start.
bool PreparedPicture::PrepareWithoutQt() {
  const bool jpeg = head_.size() >= 3 && static_cast<unsigned char>(head_[0]) == 0xFF &&
                    static_cast<unsigned char>(head_[1]) == 0xD8 &&
                    static_cast<unsigned char>(head_[2]) == 0xFF;
  const int orientation = bmp_ || !jpeg ? 1 : KnownJpegOrientation(file_);
  if (bmp_ ? !IsPlainBmp(*bmp_, head_, file_) : !jpeg || orientation == 0) return false;
  const std::string kind = bmp_ ? "BMP" : "JPEG";
  DataCheck data;
  try {
    data = CheckPictureData(file_, kind, head_, kMaxJpegScans);
  } catch (const PictureLoadError&) {
    return false;  // refused the way Qt's path refuses it, in the order it checks
  }
  if (!data.warning.empty() || data.width <= 0 || data.height <= 0) return false;
  format = kind;
  orientation_ = orientation;
  width = SwapsSides(orientation) ? data.height : data.width;
  height = SwapsSides(orientation) ? data.width : data.height;
  CheckLimits(width, height);
  if (options_.checkSize) {
    options_.checkSize(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  }
  withoutQt_ = true;
  return true;
}

void PreparedPicture::PrepareWithQt() {
  const std::string& path = path_;
  // Qt's image-format plugins are made on the main thread, before its reader first looks for one.
  retinex::NeedImagePlugins();

  // Qt reads through the descriptor that was opened and checked, never through the name: a name
  // beginning with ':' is a file like any other, and the file cannot be swapped meanwhile.
  reading_ = codecs::Qt().Read(file_.Descriptor(), kDecoderAllocationLimitMiB);
  const codecs::QtFormat& found = reading_->Format();
  if (!found.opened) Fail(path, Kind::Unreadable, "cannot be read (" + found.error + ")");
  if (!found.canRead) {
    if (found.deviceError) Fail(path, Kind::Unreadable, "cannot be read (" + found.error + ")");
    const std::string_view head(head_.data(), std::min<std::size_t>(head_.size(), 128));
    if (const char* name = KnownFormatName(head)) {
      Fail(path, Kind::Corrupt, std::string("corrupt or truncated ") + name + " picture (its header cannot be read)");
    }
    if (const char* name = UnsupportedFormatName(head)) {
      Fail(path, Kind::Unsupported, std::string("unsupported picture format (") + name + ")");
    }
    Fail(path, Kind::NotAPicture, "not a picture (no BMP, JPEG or other known picture format inside)");
  }
  format = found.format;
  // Only the formats whose headers and data the loader checks reach a decoder. Qt's image-format
  // plugins (installed for writing TIFF and WebP) also bring readers of MNG, TGA, ICNS and WBMP
  // that no limit here covers; a malformed MNG once corrupted the heap in its library.
  if (!IsReadFormat(format)) {
    Fail(path, Kind::Unsupported, "unsupported picture format (" + format + ")");
  }

  // The size from the header, before any pixel is decoded. A quarter turn from the EXIF
  // orientation swaps the sides of the buffer that will hold the picture.
  headerSize_ = reading_->Size();
  const bool quarterTurn = headerSize_.quarterTurn;
  if (headerSize_.valid) {
    width = headerSize_.width;
    height = headerSize_.height;
    if (quarterTurn) std::swap(width, height);
    CheckLimits(width, height);
  }
  // The loader's own reading of the header, and the data the file holds against it.
  const DataCheck data = CheckPictureData(file_, format, head_, kMaxJpegScans);
  if (data.width > 0 && data.height > 0) {
    CheckLimits(data.width, data.height);
    // An icon's directory gives at most 256 x 256; a PNG inside decodes at its own size. A
    // header size with a side of 0 (a GIF's logical screen) is not the size that decodes.
    const bool emptySize = headerSize_.width <= 0 || headerSize_.height <= 0;
    if (!headerSize_.valid || emptySize || format == "ICO" || format == "CUR") {
      width = quarterTurn ? data.height : data.width;
      height = quarterTurn ? data.width : data.height;
    }
  }
  warning_ = data.warning;
  // Every limit is decided from the size before decoding; a picture whose header gives none is
  // refused rather than decoded blind.
  if (width <= 0 || height <= 0) {
    Fail(path, Kind::Corrupt, "corrupt or truncated " + format + " picture (its header gives no size)");
  }
  if (data.width == 0) CheckAnyPictureData(file_, format, width, height);
  if (options_.checkSize && width > 0 && height > 0) {
    options_.checkSize(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height));
  }
}

LoadResult PreparedPicture::Decode() {
  if (withoutQt_ && format == "BMP") {
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    const auto stride = static_cast<std::int32_t>(PaddedStride(w));
    std::optional<retinex::ZeroedBlock> pixels;
    try {
      pixels = DecodePlainBmp(file_, *bmp_, stride);
    } catch (const std::bad_alloc&) {
      Fail(path_, Kind::OutOfMemory, "not enough memory to hold its " + std::to_string(w) + "x" +
                     std::to_string(h) + " pixels");
    }
    if (pixels) return Result(w, h, stride, std::move(*pixels));
    withoutQt_ = false;  // the file ended early after all: Qt's reader reads what is there
    PrepareWithQt();
  }
  // The common JPEG decodes straight into the loader's layout, turned there by its orientation
  // when the loader is certain of it (Qt's reader turns those it is not).
  if (!triedPlain_ && format == "JPEG" &&
      (withoutQt_ || headerSize_.untransformed) &&
      width > 0 && height > 0) {
    triedPlain_ = true;
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    const auto stride = static_cast<std::int32_t>(PaddedStride(w));
    const int orientation = withoutQt_ ? orientation_ : 1;
    std::optional<retinex::ZeroedBlock> pixels;
    try {
      pixels = SwapsSides(orientation) ? DecodePlainJpeg(file_, h, w, stride, -1, orientation)
                                       : DecodePlainJpeg(file_, w, h, stride, -1, orientation);
    } catch (const std::bad_alloc&) {
      Fail(path_, Kind::OutOfMemory, "not enough memory to hold its " + std::to_string(w) + "x" +
                     std::to_string(h) + " pixels");
    }
    if (pixels) return Result(w, h, stride, std::move(*pixels));
    if (withoutQt_) {
      // libjpeg stopped or warned: Qt's reader decodes it, as it decodes any damaged JPEG.
      withoutQt_ = false;
      PrepareWithQt();
    }
  }

  // Qt's reader decodes into a zero-filled image of the header's size and format where it tells
  // them (rows it leaves unwritten come out zero).
  std::int32_t w = 0, h = 0;
  std::string why;
  switch (reading_->Decode(w, h, why)) {
    case codecs::QtDecoded::Decoded: break;
    case codecs::QtDecoded::DeviceError: Fail(path_, Kind::Unreadable, "cannot be read (" + why + ")");
    case codecs::QtDecoded::UnsupportedFormat:
      Fail(path_, Kind::Unsupported, "unsupported " + format + " variant (" + why + ")");
    case codecs::QtDecoded::TooLarge:
      Fail(path_, Kind::TooLarge, "too large to decode: " + std::to_string(headerSize_.width) + "x" +
                     std::to_string(headerSize_.height) + " pixels");
    case codecs::QtDecoded::OutOfMemory:
      Fail(path_, Kind::OutOfMemory, "not enough memory to decode its " + std::to_string(headerSize_.width) + "x" +
                     std::to_string(headerSize_.height) + " pixels");
    case codecs::QtDecoded::Corrupt:
      Fail(path_, Kind::Corrupt, "corrupt or truncated " + format + " picture (" + why + ")");
  }

  CheckLimits(w, h);
  // The limits were decided on the size the header gave; a picture that decodes to another size
  // (a malformed header the decoder reads differently) escapes them, so it is refused.
  if (width > 0 && height > 0 && (w != width || h != height)) {
    Fail(path_, Kind::Corrupt, "corrupt " + format + " picture (its header gives " + std::to_string(width) + "x" +
                                   std::to_string(height) + " pixels, its data " + std::to_string(w) + "x" +
                                   std::to_string(h) + ")");
  }
  const auto stride = static_cast<std::int32_t>(PaddedStride(w));

  // Copied into the 24-bit blue-green-red layout, rows top-down, each padded to a multiple of 4
  // bytes. Alpha is dropped, not blended: the colour of a transparent pixel is kept as stored.
  retinex::ZeroedBlock pixels;
  try {
    pixels = retinex::ZeroedBlock(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h));
    reading_->CopyBgr24(pixels.data(), stride);
  } catch (const std::bad_alloc&) {
    Fail(path_, Kind::OutOfMemory, "not enough memory to hold its " + std::to_string(w) + "x" +
                   std::to_string(h) + " pixels");
  }
  if (bmp_ && format == "BMP") MendBmp(*bmp_, file_.Size(), w, h, stride, pixels);

  return Result(w, h, stride, std::move(pixels));
}

LoadResult PreparedPicture::Result(std::int32_t w, std::int32_t h, std::int32_t stride,
                                   retinex::ZeroedBlock pixels) const {
  // The picture's physical size is its pixel size at the screen's density now, whatever density
  // the file records, so it always imports at its own pixel size.
  LoadResult result;
  result.picture = std::make_shared<platform::StdPicture>(w, h, stride, std::move(pixels),
                                                          platform::HiMetricFromPixels(w, true),
                                                          platform::HiMetricFromPixels(h, false));
  result.warning = warning_;
  return result;
}

}  // namespace

LoadResult LoadPicture(const std::string& path, const LoadOptions& options) {
  PreparedPicture prepared(path, options);
  return prepared.Decode();
}

std::shared_ptr<platform::StdPicture> LoadPicture(const std::string& path) { return LoadPicture(path, LoadOptions{}).picture; }

PictureSize ReadPictureSize(const std::string& path, const LoadOptions& options) {
  PreparedPicture prepared(path, options);
  PictureSize size;
  size.width = static_cast<std::int32_t>(prepared.width);
  size.height = static_cast<std::int32_t>(prepared.height);
  size.format = prepared.format;
  return size;
}

}  // namespace loader
