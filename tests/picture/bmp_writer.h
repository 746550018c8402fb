#pragma once
// Writes BMP files byte by byte in the forms a picture loader must read: 1, 4 and 8-bit palettes,
// 4 and 8-bit run-length encoding, 16 and 32-bit pixels with or without bit-field masks, 24-bit
// pixels, rows stored bottom-up or top-down. The picture is given as palette indices, so every
// form of the same picture decodes to the same colours.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixtures {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

enum class BmpForm {
  Palette1,
  Palette4,
  Palette8,
  Rle4,
  Rle8,
  Rgb555,      // 16 bits, no masks: 5 bits each of red, green, blue
  Bitfields565,  // 16 bits with masks
  Rgb24,
  Rgb32,       // 32 bits, no masks: blue, green, red, unused
  Bitfields32,   // 32 bits with masks
};

std::string FormName(BmpForm form);
int BitsPerPixel(BmpForm form);

// A picture as palette indices. Colours are exact in every form: for the 16-bit forms, give a
// palette whose components are 0 or 255 only.
struct IndexedPicture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> palette;
  std::function<int(int x, int y)> index;  // 0 .. palette.size()-1; y counted from the top
  Rgb Colour(int x, int y) const { return palette[static_cast<std::size_t>(index(x, y))]; }
};

// The whole file. Run-length forms are always bottom-up, as the format requires.
std::vector<std::uint8_t> EncodeBmp(const IndexedPicture& picture, BmpForm form, bool topDown);

// Writes bytes to a file, replacing it.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadFile(const std::string& path);

}  // namespace fixtures
