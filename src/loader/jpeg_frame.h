#pragma once
// What the loader needs of a JPEG file's headers before decoding: whether its entropy coding is
// Huffman coding, which spends at least one bit on every 8x8 block of the first component. A file
// too small for that cannot hold its picture: decoding it would only make up a picture of the
// claimed size (gigabytes of grey from a few hundred bytes), so it is refused as truncated.
#include <cstdint>
#include <optional>
#include <string>

namespace loader {

struct JpegFrame {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool huffmanCoded = true;  // false for arithmetic coding, which can spend less than a bit a block
};

// Walks the markers of the file at `path` up to its frame header. nullopt when it is not a JPEG or
// no frame header is found among the first segments.
std::optional<JpegFrame> ReadJpegFrame(const std::string& path);

// The fewest bytes a Huffman-coded JPEG of this size can take: one bit for every 8x8 block of its
// first component.
std::uint64_t SmallestHuffmanJpegBytes(std::int64_t width, std::int64_t height);

}  // namespace loader
