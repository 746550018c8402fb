#include "loader/jpeg_frame.h"

#include <fstream>

namespace loader {

std::optional<JpegFrame> ReadJpegFrame(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const auto byte = [&]() -> int {
    const int c = in.get();
    return c == std::char_traits<char>::eof() ? -1 : c;
  };
  if (byte() != 0xFF || byte() != 0xD8) return std::nullopt;
  for (int segment = 0; segment < 256; ++segment) {
    int marker = byte();
    if (marker != 0xFF) return std::nullopt;
    while (marker == 0xFF) marker = byte();  // fill bytes
    if (marker < 0) return std::nullopt;
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    const int high = byte(), low = byte();
    if (high < 0 || low < 0) return std::nullopt;
    const int length = (high << 8) | low;
    if (length < 2) return std::nullopt;
    // Frame headers: C0-CF except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // conditioning); C9 and above are arithmetic-coded.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      byte();  // sample precision
      const int h1 = byte(), h0 = byte(), w1 = byte(), w0 = byte();
      if (w0 < 0) return std::nullopt;
      return JpegFrame{(w1 << 8) | w0, (h1 << 8) | h0, marker < 0xC8};
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // scan or end before any frame
    in.seekg(length - 2, std::ios::cur);
    if (!in) return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t SmallestHuffmanJpegBytes(std::int64_t width, std::int64_t height) {
  const auto blocks = static_cast<std::uint64_t>((width + 7) / 8) * static_cast<std::uint64_t>((height + 7) / 8);
  return blocks / 8;
}

}  // namespace loader
