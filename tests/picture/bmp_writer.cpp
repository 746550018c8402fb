/*
 * Builds BMP files in memory from an IndexedPicture. EncodeBmp picks the compression code, encodes
 * every row in storage order through PlainRow or EncodeRleRow, then writes the file header and a
 * 40-byte info header with the size and pixel offset left as zeros, adds bit-field masks and
 * palette where the form has them, and patches both fields with Set32 once the lengths are known.
 * Every multi-byte field is little-endian through Put16 and Put32. WriteFile and ReadFile move the
 * byte vectors to and from disk.
 */
#include "picture/bmp_writer.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixtures {

namespace {

// Values for the info header's compression field: uncompressed, the two run-length codes, and
// bit-field masks.
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitfields = 3;

// Keeps only the low 16 bits of v, low byte first, which is why Put32 splits v into v & 0xFFFF and
// v >> 16.
void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Overwrites four bytes in place, low byte first; at + 3 must already be inside out, which
// EncodeBmp ensures by writing zero placeholders first.
void Set32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Only these forms get a colour count and palette entries in the header.
bool HasPalette(BmpForm form) {
  return form == BmpForm::Palette1 || form == BmpForm::Palette4 || form == BmpForm::Palette8 ||
         form == BmpForm::Rle4 || form == BmpForm::Rle8;
}

// One uncompressed row, padded to 4 bytes.
std::vector<std::uint8_t> PlainRow(const IndexedPicture& p, BmpForm form, int y) {
  std::vector<std::uint8_t> row;
  const int bits = BitsPerPixel(form);
  // The leftmost pixel takes the highest bits: at 4 bits, k=0 shifts by 4 and k=1 by 0; at 1 bit,
  // k=0 shifts by 7. A partial last byte keeps its low bits zero, and each index must fit in bits.
  if (bits < 8) {
    const int perByte = 8 / bits;
    for (int x0 = 0; x0 < p.width; x0 += perByte) {
      std::uint8_t byte = 0;
      for (int k = 0; k < perByte && x0 + k < p.width; ++k) {
        byte |= static_cast<std::uint8_t>(p.index(x0 + k, y) << (8 - bits * (k + 1)));
      }
      row.push_back(byte);
    }
  } else {
    for (int x = 0; x < p.width; ++x) {
      const Rgb c = p.Colour(x, y);
      switch (form) {
        case BmpForm::Palette8:
          row.push_back(static_cast<std::uint8_t>(p.index(x, y)));
          break;
        case BmpForm::Rgb555:
          // Each component keeps its top 5 bits, so 255 becomes 31 and 0 stays 0; red sits in bits
          // 10 to 14.
          Put16(row, static_cast<std::uint32_t>((c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3)));
          break;
        case BmpForm::Bitfields565:
          // Green keeps 6 bits here, matching the 0x07E0 mask written in EncodeBmp.
          Put16(row, static_cast<std::uint32_t>((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3)));
          break;
        case BmpForm::Rgb24:
          row.insert(row.end(), {c.b, c.g, c.r});
          break;
        case BmpForm::Rgb32:
          row.insert(row.end(), {c.b, c.g, c.r, 0x5A});  // the fourth byte is unused
          break;
        case BmpForm::Bitfields32:
          // Masks red 0x0000FF00, green 0x00FF0000, blue 0xFF000000: an order no default has.
          row.insert(row.end(), {0x00, c.r, c.g, c.b});
          break;
        default:
          throw std::logic_error("not a plain form");
      }
    }
  }
  while (row.size() % 4 != 0) row.push_back(0);
  return row;
}

// One row run-length encoded: runs of one index as encoded runs, stretches of differing indices
// (three or more) in absolute mode, so both modes appear.
void EncodeRleRow(const IndexedPicture& p, bool fourBit, int y, std::vector<std::uint8_t>& out) {
  // Greedy left to right: two or more equal indices become one encoded run of count and value, at
  // most 255 long.
  int x = 0;
  while (x < p.width) {
    int run = 1;
    while (x + run < p.width && run < 255 && p.index(x + run, y) == p.index(x, y)) ++run;
    if (run >= 2) {
      const int i = p.index(x, y);
      out.push_back(static_cast<std::uint8_t>(run));
      // In 4-bit form both nibbles carry the index, so every pixel of the run draws it.
      out.push_back(static_cast<std::uint8_t>(fourBit ? (i << 4 | i) : i));
      x += run;
      continue;
    }
    // A literal stretch: up to the next pair of equal neighbours.
    int literal = 1;
    // The literal stops just before a pair of equal neighbours so that pair opens the next run:
    // indices 1,2,3,3 give a literal of 1,2, then a run of two 3s.
    while (x + literal < p.width && literal < 255 &&
           !(x + literal + 1 < p.width && p.index(x + literal, y) == p.index(x + literal + 1, y))) {
      ++literal;
    }
    // A zero byte followed by 0, 1 or 2 is an escape, so absolute mode needs at least 3 pixels;
    // shorter literals go out as one-pixel encoded runs.
    if (literal < 3) {
      for (int k = 0; k < literal; ++k) {
        const int i = p.index(x + k, y);
        out.push_back(1);
        out.push_back(static_cast<std::uint8_t>(fourBit ? (i << 4 | i) : i));
      }
    } else {
      out.push_back(0);
      out.push_back(static_cast<std::uint8_t>(literal));
      std::size_t bytes = 0;
      if (fourBit) {
        // Two indices per byte, high nibble first; an odd count leaves the last low nibble 0, so 5
        // pixels take 3 bytes plus one pad byte.
        for (int k = 0; k < literal; k += 2) {
          const int hi = p.index(x + k, y);
          const int lo = k + 1 < literal ? p.index(x + k + 1, y) : 0;
          out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
          ++bytes;
        }
      } else {
        for (int k = 0; k < literal; ++k) out.push_back(static_cast<std::uint8_t>(p.index(x + k, y)));
        bytes = static_cast<std::size_t>(literal);
      }
      if (bytes % 2 != 0) out.push_back(0);  // absolute runs end on a 16-bit boundary
    }
    x += literal;
  }
}

}  // namespace

std::string FormName(BmpForm form) {
  switch (form) {
    case BmpForm::Palette1: return "palette1";
    case BmpForm::Palette4: return "palette4";
    case BmpForm::Palette8: return "palette8";
    case BmpForm::Rle4: return "rle4";
    case BmpForm::Rle8: return "rle8";
    case BmpForm::Rgb555: return "rgb555";
    case BmpForm::Bitfields565: return "bitfields565";
    case BmpForm::Rgb24: return "rgb24";
    case BmpForm::Rgb32: return "rgb32";
    case BmpForm::Bitfields32: return "bitfields32";
  }
  return "?";
}

int BitsPerPixel(BmpForm form) {
  switch (form) {
    case BmpForm::Palette1: return 1;
    case BmpForm::Palette4:
    case BmpForm::Rle4: return 4;
    case BmpForm::Palette8:
    case BmpForm::Rle8: return 8;
    case BmpForm::Rgb555:
    case BmpForm::Bitfields565: return 16;
    case BmpForm::Rgb24: return 24;
    case BmpForm::Rgb32:
    case BmpForm::Bitfields32: return 32;
  }
  return 0;
}

std::vector<std::uint8_t> EncodeBmp(const IndexedPicture& p, BmpForm form, bool topDown) {
  const bool rle = form == BmpForm::Rle4 || form == BmpForm::Rle8;
  // Forced off for the run-length forms, so their height is never written negative.
  if (rle) topDown = false;
  std::uint32_t compression = kRgb;
  if (form == BmpForm::Rle4) compression = kRle4;
  if (form == BmpForm::Rle8) compression = kRle8;
  if (form == BmpForm::Bitfields565 || form == BmpForm::Bitfields32) compression = kBitfields;

  std::vector<std::uint8_t> pixels;
  for (int k = 0; k < p.height; ++k) {
    // k counts rows in storage order: bottom-up with height 3 stores y = 2, 1, 0.
    const int y = topDown ? k : p.height - 1 - k;
    if (rle) {
      EncodeRleRow(p, form == BmpForm::Rle4, y, pixels);
      // Every RLE row ends with a zero escape byte; the last row's escape is end of bitmap rather
      // than end of line.
      pixels.push_back(0);
      pixels.push_back(k + 1 == p.height ? 1 : 0);  // end of bitmap, or end of line
    } else {
      const std::vector<std::uint8_t> row = PlainRow(p, form, y);
      pixels.insert(pixels.end(), row.begin(), row.end());
    }
  }

  std::vector<std::uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, 0);  // file size, set below
  Put32(out, 0);  // reserved
  Put32(out, 0);  // offset of the pixels, set below
  // Size of the info header; the bit-field masks follow it directly.
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(p.width));
  // A negative height marks top-down storage; the cast keeps its two's-complement bits.
  Put32(out, static_cast<std::uint32_t>(topDown ? -p.height : p.height));
  Put16(out, 1);
  Put16(out, static_cast<std::uint32_t>(BitsPerPixel(form)));
  Put32(out, compression);
  // Counts the encoded pixel bytes, row padding and RLE escapes included.
  Put32(out, static_cast<std::uint32_t>(pixels.size()));
  Put32(out, 3780);  // 96 dots per inch: the loader must ignore it anyway
  Put32(out, 3780);
  const std::uint32_t colours = HasPalette(form) ? static_cast<std::uint32_t>(p.palette.size()) : 0;
  Put32(out, colours);
  // Important-colour count, left at zero.
  Put32(out, 0);
  if (form == BmpForm::Bitfields565) {
    Put32(out, 0xF800);
    Put32(out, 0x07E0);
    Put32(out, 0x001F);
  } else if (form == BmpForm::Bitfields32) {
    Put32(out, 0x0000FF00);
    Put32(out, 0x00FF0000);
    Put32(out, 0xFF000000);
  }
  for (std::uint32_t i = 0; i < colours; ++i) {
    const Rgb c = p.palette[i];
    out.insert(out.end(), {c.b, c.g, c.r, 0});
  }
  // Must run before the pixels are appended: headers, masks and palette are all in, e.g. 14 + 40 +
  // 16 × 4 = 118 for a 16-colour palette.
  Set32(out, 10, static_cast<std::uint32_t>(out.size()));
  out.insert(out.end(), pixels.begin(), pixels.end());
  Set32(out, 2, static_cast<std::uint32_t>(out.size()));
  return out;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // If the open failed, the write does nothing and the stream stays failed, so the one check
  // covers both.
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write fixture " + path);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  // istreambuf_iterator copies every byte unformatted, whitespace included.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace fixtures
