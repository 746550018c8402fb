#include "loader/jpeg_orientation.h"

#include <cstdint>
#include <string>

#include "loader/picture_file.h"

namespace loader {
namespace {

class TiffReader {
 public:
  TiffReader(std::string_view tiff, bool littleEndian) : tiff_(tiff), little_(littleEndian) {}
  // The 16 or 32-bit value at `offset` of the TIFF data, or -1 where it does not fit.
  std::int64_t U16(std::uint64_t offset) const { return Value(offset, 2); }
  std::int64_t U32(std::uint64_t offset) const { return Value(offset, 4); }

 private:
  std::int64_t Value(std::uint64_t offset, int bytes) const {
    if (offset > tiff_.size() || tiff_.size() - offset < static_cast<std::uint64_t>(bytes)) return -1;
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      const auto byte = static_cast<unsigned char>(tiff_[offset + (little_ ? bytes - 1 - i : i)]);
      value = value << 8 | byte;
    }
    return static_cast<std::int64_t>(value);
  }
  std::string_view tiff_;
  bool little_;
};

}  // namespace

int ExifOrientation(std::string_view segment) {
  constexpr std::string_view kExif("Exif\0\0", 6);
  if (segment.substr(0, 6) != kExif) return 0;
  const std::string_view tiff = segment.substr(6);
  if (tiff.size() < 8) return 0;
  const bool little = tiff.substr(0, 2) == "II";
  if (!little && tiff.substr(0, 2) != "MM") return 0;
  const TiffReader read(tiff, little);
  if (read.U16(2) != 0x2A) return 0;
  const std::int64_t directory = read.U32(4);
  if (directory < 8) return 0;  // directories that go backwards are not followed
  const std::int64_t entries = read.U16(static_cast<std::uint64_t>(directory));
  if (entries < 0) return 0;
  for (std::int64_t i = 0; i < entries; ++i) {
    const auto entry = static_cast<std::uint64_t>(directory) + 2 + 12 * static_cast<std::uint64_t>(i);
    const std::int64_t tag = read.U16(entry);
    const std::int64_t value = read.U16(entry + 8);
    if (tag < 0 || value < 0) return 0;  // the directory runs past the segment
    if (tag == 0x0112) {
      // The first orientation entry decides, when it is a single SHORT of a known value.
      const bool single = read.U16(entry + 2) == 3 && read.U32(entry + 4) == 1;
      return single && value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
    }
  }
  return 0;  // no orientation in the first directory: later ones are not looked into
}

int KnownJpegOrientation(const PictureFile& file) {
  ByteStream in(file, 0);
  if (in.Next() != 0xFF || in.Next() != 0xD8) return 0;
  while (true) {
    if (in.Next() != 0xFF) return 0;
    int marker = in.Next();
    while (marker == 0xFF) marker = in.Next();  // fill bytes
    if (marker < 0) return 0;
    // The first scan (or the end) comes before any APP1: nothing to turn by.
    if (marker == 0xDA || marker == 0xD9) return 1;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    const int high = in.Next(), low = in.Next();
    if (low < 0) return 0;
    const int length = (high << 8) | low;
    if (length < 2) return 0;
    if (marker == 0xE1) {
      std::string segment;
      segment.reserve(static_cast<std::size_t>(length - 2));
      for (int i = 2; i < length; ++i) {
        const int c = in.Next();
        if (c < 0) return 0;
        segment.push_back(static_cast<char>(c));
      }
      return ExifOrientation(segment);
    }
    if (!in.Skip(static_cast<std::uint64_t>(length - 2))) return 0;
  }
}

}  // namespace loader
