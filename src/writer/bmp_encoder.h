#pragma once
// Writes the buffer's pixels as a 24-bit BMP file: the file header, the 40-byte information
// header, and the rows bottom-up, each padded with zeros to a multiple of 4 bytes - the same
// bytes Qt's BMP writer produces for such a picture, without its conversion of the whole picture
// to 32 bits first and its write per row.
#include <cstdint>
#include <functional>
#include <span>

namespace writer {

// `height` rows of `width` pixels (blue, green, red; row y at pixels + y * stride), with the
// given resolution in dots per metre. Hands the file's bytes in order to `sink`, in pieces of
// about a megabyte. Throws std::runtime_error when the picture is too large for the format's
// 32-bit sizes.
void EncodeBmp(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
               std::int32_t stride, std::int32_t dotsPerMeterX, std::int32_t dotsPerMeterY,
               const std::function<void(std::span<const std::byte>)>& sink);

}  // namespace writer
