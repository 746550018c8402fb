#pragma once
// What the loader learns of a JPEG file by walking its markers before decoding: the frame header
// (size, sample precision, coding process), the number of scans, how many bytes of entropy-coded
// data the scans hold, and whether the file reaches its end-of-image marker.
//
// Only the entropy-coded bytes of the scans count as picture data: bytes after the end-of-image
// marker and the contents of comment and application segments hold no pixel, however many there are.
#include <cstdint>
#include <optional>

namespace loader {

class PictureFile;

struct JpegLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  int precision = 8;            // bits per sample
  int frameMarker = 0xC0;       // SOF0..SOF15 (0xC0..0xCF)
  int scans = 0;                // start-of-scan segments seen (counting stops after the limit)
  std::uint64_t scanBytes = 0;  // entropy-coded bytes in all scans
  bool complete = false;        // the end-of-image marker follows the last scan

  bool Lossless() const { return frameMarker == 0xC3 || frameMarker == 0xC7 || frameMarker == 0xCB || frameMarker == 0xCF; }
  bool Hierarchical() const {
    const int process = frameMarker & 0x0F;
    return (process >= 5 && process <= 7) || process >= 13;
  }
  bool Arithmetic() const { return frameMarker >= 0xC9; }
};

// Walks the file's markers from the start. nullopt when it does not start as a JPEG or no frame
// header comes before the first scan. Stops counting scans once there are more than `scanLimit`.
std::optional<JpegLayout> ReadJpegLayout(const PictureFile& file, int scanLimit);

// The fewest entropy-coded bytes a Huffman-coded JPEG of this size can take: one bit for every
// 8x8 block of its first component.
std::uint64_t SmallestHuffmanJpegBytes(std::int64_t width, std::int64_t height);

// Arithmetic coding can spend far less than a bit on a block of flat colour, so there is no hard
// floor; a file is required to hold at least a byte for every 1024 blocks (one for every 65,536
// pixels), which any photograph does many times over.
std::uint64_t SmallestArithmeticJpegBytes(std::int64_t width, std::int64_t height);

}  // namespace loader
