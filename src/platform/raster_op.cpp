/*
 * Gives the ten supported raster codes their per-byte effect. Callers check a code with
 * IsSupportedRasterOp, ask RasterOpUsesSource whether the source must be read at all, then combine
 * each source and destination byte with ApplyRasterOp.
 */
#include "platform/raster_op.h"

namespace platform {

bool IsSupportedRasterOp(std::uint32_t rop) {
  switch (rop) {
    case SRCCOPY: case SRCPAINT: case SRCAND: case SRCINVERT: case SRCERASE:
    case NOTSRCCOPY: case NOTSRCERASE: case DSTINVERT: case BLACKNESS: case WHITENESS:
      return true;
    default:
      return false;
  }
}

bool RasterOpUsesSource(std::uint32_t rop) {
  // Any code other than these three counts as reading the source, including unsupported codes.
  return rop != DSTINVERT && rop != BLACKNESS && rop != WHITENESS;
}

std::uint8_t ApplyRasterOp(std::uint32_t rop, std::uint8_t s, std::uint8_t d) {
  switch (rop) {
    case SRCCOPY: return s;
    case SRCPAINT: return static_cast<std::uint8_t>(s | d);
    case SRCAND: return static_cast<std::uint8_t>(s & d);
    case SRCINVERT: return static_cast<std::uint8_t>(s ^ d);
    case SRCERASE: return static_cast<std::uint8_t>(s & ~d);
    case NOTSRCCOPY: return static_cast<std::uint8_t>(~s);
    case NOTSRCERASE: return static_cast<std::uint8_t>(~(s | d));
    case DSTINVERT: return static_cast<std::uint8_t>(~d);
    case BLACKNESS: return 0x00;
    case WHITENESS: return 0xFF;
    // An unsupported code leaves the destination byte unchanged.
    default: return d;
  }
}

}  // namespace platform
