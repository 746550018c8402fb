#include "loader/picture_bounds.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "loader/jpeg_frame.h"

namespace loader {

namespace {

using Kind = PictureLoadError::Kind;

std::string Size(std::int64_t width, std::int64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// "corrupt or truncated F picture (its N bytes of WHAT cannot hold ... the WxH pixels its header claims)"
[[noreturn]] void TooLittleData(const PictureFile& file, const std::string& format, std::uint64_t have,
                                const std::string& what, std::int64_t width, std::int64_t height,
                                bool eighth = true) {
  FailLoad(file.Path(), Kind::Corrupt,
           "corrupt or truncated " + format + " picture (its " + std::to_string(have) + " bytes of " + what +
               " cannot hold " + (eighth ? "an eighth of " : "") + "the " + Size(width, height) +
               " pixels its header claims)");
}

// have < least / kLeastDataFraction, in doubles: the least data can exceed 64 bits for absurd sides.
bool HoldsTooLittle(double have, double least) { return have * kLeastDataFraction < least; }

std::uint32_t Be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
unsigned Le16(std::string_view b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// ---- JPEG ----

DataCheck CheckJpeg(const PictureFile& file, int scanLimit) {
  DataCheck check;
  const std::optional<JpegLayout> layout = ReadJpegLayout(file, scanLimit);
  if (!layout) return check;  // the decoder reports what is wrong with the headers
  check.width = layout->width;
  check.height = layout->height;
  if (layout->Lossless()) {
    FailLoad(file.Path(), Kind::Unsupported, "an unsupported kind of JPEG (lossless)");
  }
  if (layout->Hierarchical()) {
    FailLoad(file.Path(), Kind::Unsupported, "an unsupported kind of JPEG (hierarchical)");
  }
  if (layout->precision != 8) {
    FailLoad(file.Path(), Kind::Unsupported,
             "an unsupported kind of JPEG (" + std::to_string(layout->precision) + "-bit samples)");
  }
  if (layout->scans > scanLimit) {
    FailLoad(file.Path(), Kind::Unsupported,
             "an unsupported kind of JPEG (more than " + std::to_string(scanLimit) +
                 " scans; real pictures have about ten, and each costs a pass over the whole picture)");
  }
  if (layout->width == 0 || layout->height == 0) return check;  // the decoder refuses it
  const std::uint64_t least = layout->Arithmetic() ? SmallestArithmeticJpegBytes(layout->width, layout->height)
                                                   : SmallestHuffmanJpegBytes(layout->width, layout->height);
  if (layout->scanBytes < least) {
    TooLittleData(file, "JPEG", layout->scanBytes, "picture data", layout->width, layout->height, false);
  }
  if (!layout->complete && layout->scans > 0) {
    check.warning = file.Path() + ": decoded only partly: the file ends inside its picture data, and the "
                                  "decoder fills in what is missing";
  }
  return check;
}

// ---- BMP ----

// Walks RLE8 or RLE4 codes from `offset`: the pixels they cover, and whether they reach the end of
// the picture (an end-of-picture code, or the last row) before the file ends.
struct RleWalk {
  std::uint64_t coded = 0;
  bool complete = false;
};

RleWalk WalkRle(const PictureFile& file, const BmpInfo& bmp, std::int64_t width, std::int64_t height) {
  RleWalk walk;
  const bool four = bmp.compression == kBmpRle4;
  const std::uint64_t total = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  ByteStream in(file, bmp.pixelOffset);
  std::int64_t y = 0;
  while (walk.coded < total) {
    const int count = in.Next(), code = in.Next();
    if (code < 0) return walk;
    if (count > 0) {  // a run of one colour (or two alternating, in RLE4)
      walk.coded += static_cast<std::uint64_t>(count);
      continue;
    }
    if (code == 0) {  // end of line
      if (++y >= height) break;
    } else if (code == 1) {  // end of picture
      break;
    } else if (code == 2) {  // a jump right and up; covers nothing
      const int dx = in.Next(), dy = in.Next();
      if (dx < 0 || dy < 0) return walk;
      if ((y += dy) >= height) break;
    } else {  // `code` literal pixels, padded to an even byte count
      const std::uint64_t bytes = four ? (static_cast<std::uint64_t>(code) + 1) / 2 : static_cast<std::uint64_t>(code);
      walk.coded += static_cast<std::uint64_t>(code);
      if (!in.Skip(bytes + (bytes & 1)) || in.Position() > file.Size()) return walk;
    }
  }
  walk.coded = std::min(walk.coded, total);
  walk.complete = true;
  return walk;
}

DataCheck CheckBmp(const PictureFile& file, std::string_view head) {
  DataCheck check;
  const std::optional<BmpInfo> bmp = ReadBmpInfo(head);
  if (!bmp || bmp->width <= 0 || bmp->height == 0 || bmp->height == INT32_MIN) return check;
  const std::int64_t width = bmp->width;
  const std::int64_t height = bmp->height < 0 ? -static_cast<std::int64_t>(bmp->height) : bmp->height;
  check.width = width;
  check.height = height;
  const std::uint64_t present = file.Size() > bmp->pixelOffset ? file.Size() - bmp->pixelOffset : 0;
  if (const std::optional<std::uint64_t> needed = bmp->UncompressedPixelBytes()) {
    if (HoldsTooLittle(static_cast<double>(present), static_cast<double>(*needed))) {
      TooLittleData(file, "BMP", present, "pixel data", width, height);
    }
    if (present < *needed) {
      const std::uint64_t rows = present / (*needed / static_cast<std::uint64_t>(height));
      check.warning = file.Path() + ": decoded only partly: the file holds " + std::to_string(rows) + " of its " +
                      std::to_string(height) + " rows of pixels; the missing rows are black";
    }
    return check;
  }
  if (bmp->compression == kBmpRle8 || bmp->compression == kBmpRle4) {
    const RleWalk walk = WalkRle(file, *bmp, width, height);
    if (HoldsTooLittle(static_cast<double>(walk.coded), static_cast<double>(width) * static_cast<double>(height))) {
      FailLoad(file.Path(), Kind::Corrupt,
               "corrupt or truncated BMP picture (its run-length codes cover " + std::to_string(walk.coded) +
                   " pixels, not an eighth of the " + Size(width, height) + " pixels its header claims)");
    }
    if (!walk.complete) {
      check.warning = file.Path() + ": decoded only partly: the file ends inside its run-length codes (" +
                      std::to_string(walk.coded) + " of " + std::to_string(width * height) +
                      " pixels); the rest is black";
    }
    return check;
  }
  // Any other coding (JPEG or PNG inside, or unknown): the floor every format is held to.
  CheckAnyPictureData(file, "BMP", width, height);
  return check;
}

// ---- PNG ----

DataCheck CheckPng(const PictureFile& file, std::string_view head) {
  DataCheck check;
  if (head.size() < 33 || head.substr(12, 4) != "IHDR") return check;
  const std::int64_t width = Be32(head, 16), height = Be32(head, 20);
  const int depth = static_cast<unsigned char>(head[24]), colour = static_cast<unsigned char>(head[25]);
  const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  check.width = width;
  check.height = height;
  // The IDAT chunks' lengths, walked from chunk to chunk.
  std::uint64_t compressed = 0;
  std::uint64_t at = 8;
  for (int chunk = 0; chunk < 1'000'000 && at + 8 <= file.Size(); ++chunk) {
    const std::string header = file.ReadAt(at, 8);
    if (header.size() < 8) break;
    const std::uint32_t length = Be32(header, 0);
    if (header.compare(4, 4, "IDAT") == 0) compressed += length;
    if (header.compare(4, 4, "IEND") == 0) break;
    at += std::uint64_t{12} + length;
  }
  compressed = std::min<std::uint64_t>(compressed, file.Size());
  const double rowBytes = 1.0 + std::ceil(static_cast<double>(width) * channels * depth / 8.0);
  const double least = static_cast<double>(height) * rowBytes / 1032.0;
  if (HoldsTooLittle(static_cast<double>(compressed), least)) {
    TooLittleData(file, "PNG", compressed, "compressed pixel data", width, height);
  }
  return check;
}

// ---- GIF ----

DataCheck CheckGif(const PictureFile& file, std::string_view head) {
  DataCheck check;
  if (head.size() < 13) return check;
  std::int64_t width = Le16(head, 6), height = Le16(head, 8);
  const int packed = static_cast<unsigned char>(head[10]);
  ByteStream in(file, 13);
  if ((packed & 0x80) && !in.Skip(3u << ((packed & 7) + 1))) return check;
  const auto skipSubBlocks = [&]() -> std::optional<std::uint64_t> {
    std::uint64_t total = 0;
    while (true) {
      const int size = in.Next();
      if (size < 0) return total;  // cut short: what is there counts
      if (size == 0) return total;
      total += static_cast<std::uint64_t>(size);
      if (!in.Skip(static_cast<std::uint64_t>(size))) return total;
    }
  };
  std::uint64_t framePixels = 0, lzwBytes = 0;
  std::int64_t frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0;
  for (int block = 0; block < 100'000; ++block) {
    const int kind = in.Next();
    if (kind == 0x21) {  // an extension: its label, then sub-blocks
      if (in.Next() < 0) break;
      skipSubBlocks();
      continue;
    }
    if (kind != 0x2C) break;  // the trailer, the end of the file, or something unknown
    std::string descriptor(9, '\0');
    for (char& c : descriptor) {
      const int b = in.Next();
      if (b < 0) return check;
      c = static_cast<char>(b);
    }
    frameLeft = Le16(descriptor, 0);
    frameTop = Le16(descriptor, 2);
    frameWidth = Le16(descriptor, 4);
    frameHeight = Le16(descriptor, 6);
    const int framePacked = static_cast<unsigned char>(descriptor[8]);
    if ((framePacked & 0x80) && !in.Skip(3u << ((framePacked & 7) + 1))) break;
    if (in.Next() < 0) break;  // the LZW minimum code size
    lzwBytes = skipSubBlocks().value_or(0);
    framePixels = static_cast<std::uint64_t>(frameWidth) * static_cast<std::uint64_t>(frameHeight);
    break;
  }
  // A side of the logical screen that is 0 is taken, as the decoder takes it, from the first
  // frame: its offset plus its extent on that side.
  if (width == 0) width = frameLeft + frameWidth;
  if (height == 0) height = frameTop + frameHeight;
  check.width = width;
  check.height = height;
  if (width == 0 || height == 0) return check;
  const double coded = std::min(static_cast<double>(framePixels), static_cast<double>(lzwBytes) * 8.0 / 3.0 * 4096.0);
  if (HoldsTooLittle(coded, static_cast<double>(width) * static_cast<double>(height))) {
    FailLoad(file.Path(), Kind::Corrupt,
             "corrupt or truncated GIF picture (its first frame, " + Size(frameWidth, frameHeight) + " pixels in " +
                 std::to_string(lzwBytes) + " bytes of data, cannot cover an eighth of the " + Size(width, height) +
                 " pixels its header claims)");
  }
  return check;
}

// ---- PBM, PGM, PPM ----

DataCheck CheckPnm(const PictureFile& file, std::string_view head) {
  DataCheck check;
  if (head.size() < 3 || head[0] != 'P' || head[1] < '1' || head[1] > '6') return check;
  const int type = head[1] - '0';
  std::size_t at = 2;
  // The header's numbers: width, height and (but for bitmaps) the largest sample value; between
  // them white space and comments from '#' to the end of the line.
  const auto number = [&]() -> std::optional<std::int64_t> {
    while (at < head.size()) {
      if (head[at] == '#') {
        while (at < head.size() && head[at] != '\n' && head[at] != '\r') ++at;
      } else if (std::isspace(static_cast<unsigned char>(head[at]))) {
        ++at;
      } else {
        break;
      }
    }
    std::int64_t value = 0;
    const std::size_t start = at;
    while (at < head.size() && std::isdigit(static_cast<unsigned char>(head[at])) && value < (std::int64_t{1} << 40)) {
      value = value * 10 + (head[at++] - '0');
    }
    if (at == start) return std::nullopt;
    return value;
  };
  const auto width = number(), height = number();
  const auto maxValue = (type == 1 || type == 4) ? std::optional<std::int64_t>(1) : number();
  if (!width || !height || !maxValue || at >= head.size()) return check;  // the decoder refuses it
  check.width = *width;
  check.height = *height;
  const std::uint64_t dataStart = at + 1;  // one white-space character ends the header
  const std::uint64_t present = file.Size() > dataStart ? file.Size() - dataStart : 0;
  const double pixels = static_cast<double>(*width) * static_cast<double>(*height);
  const int samples = (type == 3 || type == 6) ? 3 : 1;
  const double sampleBytes = *maxValue > 255 ? 2.0 : 1.0;
  double least = 0;
  switch (type) {
    case 1: least = pixels; break;                                    // '0' or '1' a pixel
    case 2: case 3: least = pixels * samples * 2.0; break;            // a digit and a space
    case 4: least = static_cast<double>(*height) * std::ceil(static_cast<double>(*width) / 8.0); break;
    default: least = pixels * samples * sampleBytes; break;
  }
  if (HoldsTooLittle(static_cast<double>(present), least)) {
    TooLittleData(file, type == 1 || type == 4 ? "PBM" : type == 2 || type == 5 ? "PGM" : "PPM", present,
                  "pixel data", *width, *height);
  }
  return check;
}

// ---- XBM, XPM ----

// The number after the first occurrence of `key` in `text`, or nullopt.
std::optional<std::int64_t> NumberAfter(std::string_view text, std::string_view key, std::size_t* end = nullptr) {
  const std::size_t found = text.find(key);
  if (found == std::string_view::npos) return std::nullopt;
  std::size_t at = found + key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  std::int64_t value = 0;
  const std::size_t start = at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && value < (std::int64_t{1} << 40)) {
    value = value * 10 + (text[at++] - '0');
  }
  if (at == start) return std::nullopt;
  if (end) *end = at;
  return value;
}

// ---- ICO, CUR ----

// An icon's directory gives sides of at most 256, but a PNG inside can claim any size, and that
// is the size the first icon decodes at: its header's size is what the limits must see.
DataCheck CheckIco(const PictureFile& file, std::string_view head) {
  DataCheck check;
  if (head.size() < 6 + 16) return check;
  const std::uint64_t offset = Le16(head, 6 + 12) | static_cast<std::uint64_t>(Le16(head, 6 + 14)) << 16;
  const std::string image = file.ReadAt(offset, 33);
  if (image.size() < 33 || image.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || image.compare(12, 4, "IHDR") != 0) {
    return check;
  }
  check.width = Be32(image, 16);
  check.height = Be32(image, 20);
  return check;
}

}  // namespace

std::optional<std::pair<std::int64_t, std::int64_t>> ReadXbmSize(std::string_view head) {
  if (head.find("#define") == std::string_view::npos) return std::nullopt;
  const auto width = NumberAfter(head, "_width");
  const auto height = NumberAfter(head, "_height");
  if (!width || !height) return std::nullopt;
  return std::pair{*width, *height};
}

namespace {

DataCheck CheckXbm(const PictureFile& file) {
  DataCheck check;
  const std::string head = file.ReadAt(0, 4096);
  std::size_t end = 0, heightEnd = 0;
  const auto width = NumberAfter(head, "_width", &end);
  const auto height = NumberAfter(head, "_height", &heightEnd);
  if (!width || !height) return check;
  check.width = *width;
  check.height = *height;
  const std::uint64_t dataStart = std::max(end, heightEnd);
  const std::uint64_t present = file.Size() > dataStart ? file.Size() - dataStart : 0;
  const double least = static_cast<double>(*height) * std::ceil(static_cast<double>(*width) / 8.0) * 4.0;
  if (HoldsTooLittle(static_cast<double>(present), least)) {
    TooLittleData(file, "XBM", present, "pixel data", *width, *height);
  }
  return check;
}

DataCheck CheckXpm(const PictureFile& file) {
  DataCheck check;
  const std::string head = file.ReadAt(0, 4096);
  // The first string holds "width height colours characters-per-pixel".
  const std::size_t quote = head.find('"');
  if (quote == std::string::npos) return check;
  std::size_t at = quote + 1;
  std::int64_t values[4] = {};
  for (std::int64_t& value : values) {
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < head.size() && std::isdigit(static_cast<unsigned char>(head[at])) && value < (std::int64_t{1} << 40)) {
      value = value * 10 + (head[at++] - '0');
    }
    if (at == start) return check;
  }
  check.width = values[0];
  check.height = values[1];
  const std::uint64_t present = file.Size() > at ? file.Size() - at : 0;
  const double least = static_cast<double>(values[0]) * static_cast<double>(values[1]) * static_cast<double>(values[3]);
  if (HoldsTooLittle(static_cast<double>(present), least)) {
    TooLittleData(file, "XPM", present, "pixel data", values[0], values[1]);
  }
  return check;
}

}  // namespace

DataCheck CheckPictureData(const PictureFile& file, const std::string& format, std::string_view head,
                           int jpegScanLimit) {
  if (format == "JPEG" || format == "JPG") return CheckJpeg(file, jpegScanLimit);
  if (format == "BMP") return CheckBmp(file, head);
  if (format == "PNG") return CheckPng(file, head);
  if (format == "GIF") return CheckGif(file, head);
  if (format == "PBM" || format == "PGM" || format == "PPM") return CheckPnm(file, head);
  if (format == "XBM") return CheckXbm(file);
  if (format == "XPM") return CheckXpm(file);
  if (format == "ICO" || format == "CUR") return CheckIco(file, head);
  return {};
}

void CheckAnyPictureData(const PictureFile& file, const std::string& format, std::int64_t width, std::int64_t height) {
  const double pixels = static_cast<double>(width) * static_cast<double>(height);
  if (static_cast<double>(file.Size()) * kPixelsPerByteAtMost < pixels) {
    FailLoad(file.Path(), PictureLoadError::Kind::Corrupt,
             "corrupt or truncated " + format + " picture (its " + std::to_string(file.Size()) +
                 " bytes cannot hold the " + Size(width, height) + " pixels its header claims)");
  }
}

}  // namespace loader
