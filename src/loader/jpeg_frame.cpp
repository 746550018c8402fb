#include "loader/jpeg_frame.h"

#include "loader/picture_file.h"

namespace loader {

namespace {

bool IsFrameMarker(int marker) {
  // C4 (Huffman tables), C8 (reserved) and CC (arithmetic conditioning) are not frames.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool IsRestart(int marker) { return marker >= 0xD0 && marker <= 0xD7; }

std::uint64_t Blocks(std::int64_t width, std::int64_t height) {
  return static_cast<std::uint64_t>((width + 7) / 8) * static_cast<std::uint64_t>((height + 7) / 8);
}

}  // namespace

std::optional<JpegLayout> ReadJpegLayout(const PictureFile& file, int scanLimit) {
  ByteStream in(file, 0);
  if (in.Next() != 0xFF || in.Next() != 0xD8) return std::nullopt;
  std::optional<JpegLayout> layout;
  int marker = -1;  // a marker already read (at the end of scan data), or -1
  while (true) {
    if (marker < 0) {
      if (in.Next() != 0xFF) return layout;  // not a marker where one must be: the walk ends
      marker = in.Next();
      while (marker == 0xFF) marker = in.Next();  // fill bytes
      if (marker < 0) return layout;
    }
    const int current = marker;
    marker = -1;
    if (current == 0xD9) {
      if (layout) layout->complete = layout->scans > 0;
      return layout;
    }
    if (current == 0xD8 || current == 0x01 || IsRestart(current)) continue;  // no length
    const int high = in.Next(), low = in.Next();
    if (low < 0) return layout;
    const int length = (high << 8) | low;
    if (length < 2) return layout;
    if (IsFrameMarker(current) && !layout) {
      JpegLayout frame;
      frame.frameMarker = current;
      frame.precision = in.Next();
      const int h1 = in.Next(), h0 = in.Next(), w1 = in.Next(), w0 = in.Next();
      if (w0 < 0 || length < 8) return std::nullopt;
      frame.height = (h1 << 8) | h0;
      frame.width = (w1 << 8) | w0;
      layout = frame;
      if (!in.Skip(static_cast<std::uint64_t>(length - 7))) return layout;
      continue;
    }
    if (current != 0xDA) {
      if (!in.Skip(static_cast<std::uint64_t>(length - 2))) return layout;
      continue;
    }
    // A scan: its header, then entropy-coded bytes up to the next marker other than a restart.
    if (!layout) return std::nullopt;
    if (++layout->scans > scanLimit) return layout;
    if (!in.Skip(static_cast<std::uint64_t>(length - 2))) return layout;
    std::uint64_t bytes = 0;
    while (true) {
      bytes += in.SkipUntil(0xFF);
      int c = in.Next();
      if (c < 0) break;
      do c = in.Next(); while (c == 0xFF);
      if (c < 0) break;
      if (c == 0x00) {  // a stuffed 0xFF data byte
        ++bytes;
      } else if (!IsRestart(c)) {
        marker = c;
        break;
      }
    }
    layout->scanBytes += bytes;
    if (marker < 0) return layout;  // the file ends inside the scan
  }
}

std::uint64_t SmallestHuffmanJpegBytes(std::int64_t width, std::int64_t height) {
  return Blocks(width, height) / 8;
}

std::uint64_t SmallestArithmeticJpegBytes(std::int64_t width, std::int64_t height) {
  return Blocks(width, height) / 1024;
}

}  // namespace loader
