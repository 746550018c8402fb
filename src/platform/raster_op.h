#pragma once
#include <cstdint>
#include <optional>

namespace platform {

// Raster operation codes of the block transfer: how a source byte S and a destination byte D
// combine into the new destination byte. The values are the classic ternary raster codes.
enum RasterOp : std::uint32_t {
  SRCCOPY = 0x00CC0020,      // D = S
  SRCPAINT = 0x00EE0086,     // D = S | D
  SRCAND = 0x008800C6,       // D = S & D
  SRCINVERT = 0x00660046,    // D = S ^ D
  SRCERASE = 0x00440328,     // D = S & ~D
  NOTSRCCOPY = 0x00330008,   // D = ~S
  NOTSRCERASE = 0x001100A6,  // D = ~(S | D)
  DSTINVERT = 0x00550009,    // D = ~D
  BLACKNESS = 0x00000042,    // D = 0
  WHITENESS = 0x00FF0062,    // D = 0xFF
};

// The supported codes; any other value is refused by the block transfer.
bool IsSupportedRasterOp(std::uint32_t rop);

// Whether the code reads the source surface (BLACKNESS, WHITENESS and DSTINVERT do not).
bool RasterOpUsesSource(std::uint32_t rop);

// Applies a supported code to one byte.
std::uint8_t ApplyRasterOp(std::uint32_t rop, std::uint8_t source, std::uint8_t destination);

}  // namespace platform
