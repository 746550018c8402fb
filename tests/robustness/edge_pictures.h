#pragma once
// Pictures at the edges of the enhancement: all channels black, a blue channel whose maximum is 1
// (the enhancement's overflow), a constant channel, and pictures one pixel wide, high or both.
// Shared by the tests of the command-line tool and of the window, so both are held to the same
// table and to the same reference: what Frankle_Mccann_Retinex makes of the pixels in a Cimage.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "picture/bmp_writer.h"

namespace fixtures {

struct EdgePicture {
  std::string name;      // the case, for messages; also the file's base name
  int width = 0, height = 0;
  std::function<Rgb(int x, int y)> pixel;
  int iterations = 8;
  // True: the enhancement stops with an overflow before any byte is written, and the message
  // contains `reason`.
  bool overflows = false;
  std::string reason;
  // Channels (bit 0 blue, 1 green, 2 red) whose every byte must come out as 255, known without
  // running the enhancement (a constant channel normalises to 1 everywhere).
  unsigned whiteChannels = 0;
};

std::vector<EdgePicture> EdgePictures();

// The picture as a 24-bit BMP file, written byte by byte.
std::vector<std::uint8_t> EdgePictureBmp(const EdgePicture& picture);

// The bytes of a Cimage buffer (stride and padding included) holding the picture's pixels, before
// and after Frankle_Mccann_Retinex(picture.iterations). The reference is meaningless for a
// picture that overflows.
std::vector<std::uint8_t> EdgePictureBuffer(const EdgePicture& picture);
std::vector<std::uint8_t> EdgePictureEnhanced(const EdgePicture& picture);

// Buffer bytes (blue, green, red, rows padded to 4 bytes) as rows of red, green, blue without
// padding, the way a decoded output file is compared.
std::vector<std::uint8_t> BufferToRgbRows(const std::vector<std::uint8_t>& buffer, int width,
                                          int height);

}  // namespace fixtures
