#pragma once
// The drawing layer: device contexts, 24-bit device-independent bitmap sections and the block
// transfer between them. Everything here is thread-safe; objects are owned by the layer and named
// by opaque handles that are never reused.
//
// Device contexts come in two kinds: the screen's context (GetDC with no window) and memory
// contexts (CreateCompatibleDC). A new memory context has a 1x1 placeholder bitmap selected; it has
// no pixels, so a context holding it counts as having no bitmap selected. A bitmap section selected
// into a memory context makes that context a drawing surface whose bytes are the section's memory.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/zeroed_block.h"
#include "platform/bitmap_header.h"
#include "platform/handles.h"

namespace platform {

// The screen's device context. Only the screen (a null window) has one here; any other window gives
// nullptr. Each successful call holds one context until ReleaseDC.
DcHandle GetDC(const void* window);
// Releases a context from GetDC. Returns 1 when released, 0 for anything else.
int ReleaseDC(const void* window, DcHandle dc);

// A new memory context, compatible with `dc` (the screen's, or null for the screen). Returns nullptr
// when `dc` is neither null nor a live context, or when context creation has been made to fail.
DcHandle CreateCompatibleDC(DcHandle dc);
// Deletes a memory context. The bitmap selected in it is not deleted. Returns false for a handle
// that is not a live memory context.
bool DeleteDC(DcHandle dc);

// A 24-bit bitmap section described by `header`: positive width, nonzero height (negative for
// top-down rows), 1 plane, 24 bits per pixel, uncompressed, rows padded to a multiple of 4 bytes.
// The pixel memory starts zeroed and its address is written to *bits. Returns nullptr (and writes
// nullptr to *bits) for an invalid header, a size above the allocation limit, or memory that cannot
// be had; never throws. `dc` may be null or a live context. `section` is null (new zeroed memory)
// or a PixelSection whose memory, of at least the bitmap's bytes, the bitmap takes over on success
// (the section is left empty); `offset` is 0.
BitmapHandle CreateDIBSection(DcHandle dc, const BitmapInfoHeader* header, std::uint32_t usage,
                              void** bits, const void* section, std::uint32_t offset);

// Pixel memory made elsewhere (a decoded picture's), handed to CreateDIBSection as its `section`
// so that a bitmap in the same layout uses it as it is instead of a copy.
struct PixelSection {
  retinex::ZeroedBlock memory;
};

// Selects `bitmap` into the memory context `dc` and returns the bitmap that was selected before,
// or nullptr when the call fails (dead handles, a screen context, or a bitmap already selected in
// another context).
BitmapHandle SelectObject(DcHandle dc, BitmapHandle bitmap);

// Deletes a bitmap and frees its pixel memory. Fails (false) for a dead handle, the placeholder
// bitmap, or a bitmap that is still selected in a context.
bool DeleteObject(BitmapHandle bitmap);

// Block transfer of a cx x cy rectangle from (xSrc, ySrc) of `src` to (x, y) of `dst`, combining
// bytes by the raster operation `rop`. Both contexts must be live with a bitmap section selected;
// for BLACKNESS, WHITENESS and DSTINVERT the source is not used and may be null. The rectangle is
// clipped to both surfaces: nothing outside them is read or written. A negative cx or cy is an
// invalid rectangle: nothing is drawn and the result is 0. Returns 0 for an unsupported raster
// code or an unusable context, nonzero when the (possibly empty) transfer was done.
int BitBlt(DcHandle dst, int x, int y, int cx, int cy, DcHandle src, int xSrc, int ySrc,
           std::uint32_t rop);

// The surface of the bitmap section selected in a memory context: its pixel memory and geometry.
// Empty when the context is not live or holds no bitmap section. The memory stays valid until the
// bitmap is deleted.
struct SurfaceView {
  std::uint8_t* bits = nullptr;  // the first byte of the pixel memory
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t stride = 0;  // bytes per row, a multiple of 4
  bool topDown = true;      // memory row 0 is the top row (false: the bottom row)
  // The first byte of picture row y, counted from the top.
  std::uint8_t* Row(std::int32_t y) const {
    const std::int32_t memoryRow = topDown ? y : height - 1 - y;
    return bits + static_cast<std::ptrdiff_t>(memoryRow) * stride;
  }
};
std::optional<SurfaceView> SelectedSurface(DcHandle dc);

// Live objects: contexts (screen contexts held and memory contexts) and bitmap sections.
std::size_t LiveDeviceContexts();
std::size_t LiveBitmaps();

// The largest pixel memory a bitmap section may take, in bytes. Larger requests give a null bitmap.
std::size_t BitmapAllocationLimit();
void SetBitmapAllocationLimit(std::size_t bytes);
inline constexpr std::size_t kDefaultBitmapAllocationLimit = 0x7FFFFFFF;

// Makes every following CreateCompatibleDC fail (true) or work again (false). For tests of the
// callers' failure paths.
void SetContextCreationFails(bool fails);

}  // namespace platform
