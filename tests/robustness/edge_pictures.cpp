/*
 * Builds the table of edge pictures and the bytes each must give. A case's pixel function is the
 * one source of its pixels: EdgePictureBmp turns it into a 24-bit BMP through a palette with one
 * entry per pixel, and Fill copies it into a Cimage in blue, green, red order. EdgePictureBuffer
 * returns that filled buffer, and EdgePictureEnhanced returns it after Frankle_Mccann_Retinex on a
 * fresh Cimage. BufferToRgbRows reorders either buffer into unpadded red, green, blue rows, the
 * form a decoded output file is compared in.
 */
#include "robustness/edge_pictures.h"

#include <stdexcept>

#include "image/cimage.h"

namespace fixtures {

namespace {

// Keeps only the low 8 bits, so 256 would become 0; Varied's values stay below that (at most 30 +
// 219 = 249, 12 + 239 = 251 and 60 + 189 = 249).
std::uint8_t Byte(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

// A pattern that differs from pixel to pixel in every channel, with each channel's maximum well
// above 1.
Rgb Varied(int x, int y) {
  return {Byte(30 + (7 * x + 3 * y) % 220), Byte(12 + (5 * x + 11 * y) % 240),
          Byte(60 + (x * y + 13 * x) % 190)};
}

// A Cimage holding the picture's pixels.
void Fill(retinex::Cimage& image, const EdgePicture& p) {
  // Throwing puts the case's name into the failing test's message instead of writing into an empty
  // buffer.
  if (!image.CreateNewImage(p.width, p.height)) throw std::runtime_error("no buffer for " + p.name);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const Rgb c = p.pixel(x, y);
      // Rows start every Stride() bytes, so padding at a row's end is left as CreateNewImage made
      // it.
      std::uint8_t* px = image.PixelBytes().data() + static_cast<std::size_t>(y) * image.Stride() + 3 * x;
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
    }
  }
}

std::vector<std::uint8_t> Bytes(const retinex::Cimage& image) {
  return {image.PixelBytes().begin(), image.PixelBytes().end()};
}

}  // namespace

std::vector<EdgePicture> EdgePictures() {
  std::vector<EdgePicture> cases;
  // Fields in order: name, width, height, pixel, iterations, overflows, reason, whiteChannels;
  // 0b111 because every channel is constant.
  cases.push_back({"black", 6, 5, [](int, int) { return Rgb{0, 0, 0}; }, 8, false, "", 0b111});

  // Blue 0 and 1 in a checkerboard: the blue lookup table divides by log(1) = 0.
  cases.push_back({"blue-maximum-1", 7, 5,
                   [](int x, int y) {
                     Rgb c = Varied(x, y);
                     // (x + y) % 2 alternates 0 and 1, so the blue channel's maximum is exactly 1.
                     c.b = Byte((x + y) % 2);
                     return c;
                   },
                   8, true, "blue channel, whose maximum is 1", 0});

  cases.push_back({"constant-green", 9, 7,
                   [](int x, int y) {
                     Rgb c = Varied(x, y);
                     // Green is the same everywhere, hence bit 1 (0b010) in whiteChannels.
                     c.g = 200;
                     return c;
                   },
                   5, false, "", 0b010});

  cases.push_back({"one-pixel", 1, 1, [](int, int) { return Rgb{255, 3, 100}; }, 8, false, "", 0b111});
  // One pixel wide and taller than the window's viewport; one pixel high and wider than it.
  cases.push_back({"one-column", 1, 700, Varied, 32, false, "", 0});
  cases.push_back({"one-row", 1500, 1, Varied, 1, false, "", 0});
  return cases;
}

std::vector<std::uint8_t> EdgePictureBmp(const EdgePicture& picture) {
  IndexedPicture indexed;
  indexed.width = picture.width;
  indexed.height = picture.height;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) indexed.palette.push_back(picture.pixel(x, y));
  const int width = picture.width;
  // Copies the width so the index function does not depend on `picture` living on.
  indexed.index = [width](int x, int y) { return y * width + x; };
  return EncodeBmp(indexed, BmpForm::Rgb24, false);
}

std::vector<std::uint8_t> EdgePictureBuffer(const EdgePicture& picture) {
  retinex::Cimage image;
  Fill(image, picture);
  return Bytes(image);
}

std::vector<std::uint8_t> EdgePictureEnhanced(const EdgePicture& picture) {
  retinex::Cimage image;
  Fill(image, picture);
  image.Frankle_Mccann_Retinex(picture.iterations);
  return Bytes(image);
}

std::vector<std::uint8_t> BufferToRgbRows(const std::vector<std::uint8_t>& buffer, int width,
                                          int height) {
  // Rounds 3 * width up to a multiple of 4: width 7 gives 21, then 24; width 1 gives 3, then 4.
  const std::size_t stride = (3 * static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = buffer.data() + y * stride;
    // The buffer holds blue, green, red; this writes them back as red, green, blue.
    for (int x = 0; x < width; ++x) rgb.insert(rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
  }
  return rgb;
}

}  // namespace fixtures
