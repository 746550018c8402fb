/*
 * Emulates a small device-context and bitmap-section layer in process memory, with every object
 * held in one registry guarded by one mutex and named to callers by an integer id cast to a
 * handle. Screen contexts come from GetDC, memory contexts from CreateCompatibleDC, and
 * CreateDIBSection makes 24-bit bitmaps whose pixels either start zeroed or are taken over from a
 * PixelSection. SelectObject links one bitmap to one memory context in both directions, and that
 * link is what lets BitBlt find a surface and what stops DeleteObject from freeing a bitmap still
 * in use. Ids only grow, so a stale handle finds nothing rather than a newer object.
 */
#include "platform/drawing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/zeroed_block.h"
#include "platform/raster_op.h"

namespace platform {

// A bitmap section owns its pixel memory; `surface` describes that memory, and `selectedIn` is the
// back link that SelectObject and DeleteDC keep equal to the one context holding it.
struct BitmapObject {
  retinex::ZeroedBlock memory;
  SurfaceView surface;
  DeviceContextObject* selectedIn = nullptr;  // handle of the context it is selected in
};

// `selected` holds either kPlaceholderBitmap or the handle of a bitmap in the registry, never a
// dangling pointer, because DeleteObject refuses a bitmap that is still selected.
struct DeviceContextObject {
  bool isScreen = false;
  BitmapObject* selected = nullptr;  // handle; the placeholder for a fresh memory context
};

namespace {

// The placeholder bitmap every new memory context starts with. It has no pixels and is never
// counted, selected-tracked or deleted.
BitmapObject* const kPlaceholderBitmap = reinterpret_cast<BitmapObject*>(std::uintptr_t{0x10});

// All state of the layer; every public function takes `mutex` before touching any field, so the
// helper methods below assume the caller already holds it.
struct Registry {
  std::mutex mutex;
  std::uintptr_t nextId = 0x1000;
  std::unordered_map<std::uintptr_t, std::unique_ptr<DeviceContextObject>> contexts;
  std::unordered_map<std::uintptr_t, std::unique_ptr<BitmapObject>> bitmaps;
  std::size_t allocationLimit = kDefaultBitmapAllocationLimit;
  bool contextCreationFails = false;

  // Ids start at 0x1000 and step by 0x10, so they never equal the placeholder's 0x10 and an erased
  // id is never handed out again.
  std::uintptr_t NewId() {
    const std::uintptr_t id = nextId;
    nextId += 0x10;
    return id;
  }
  DeviceContextObject* Context(DcHandle dc) {
    auto it = contexts.find(reinterpret_cast<std::uintptr_t>(dc));
    return it == contexts.end() ? nullptr : it->second.get();
  }
  BitmapObject* Bitmap(BitmapHandle bitmap) {
    auto it = bitmaps.find(reinterpret_cast<std::uintptr_t>(bitmap));
    return it == bitmaps.end() ? nullptr : it->second.get();
  }
  // The surface of a live memory context with a bitmap section selected.
  const SurfaceView* Surface(DcHandle dc) {
    DeviceContextObject* context = Context(dc);
    // The placeholder is tested before the lookup because it is not a key of `bitmaps`; a context
    // holding it counts as having no surface.
    if (context == nullptr || context->isScreen || context->selected == kPlaceholderBitmap) {
      return nullptr;
    }
    BitmapObject* bitmap = Bitmap(reinterpret_cast<BitmapHandle>(context->selected));
    return bitmap == nullptr ? nullptr : &bitmap->surface;
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

DcHandle GetDC(const void* window) {
  // Only the screen is served: any real window gets no context.
  if (window != nullptr) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const std::uintptr_t id = r.NewId();
  auto context = std::make_unique<DeviceContextObject>();
  context->isScreen = true;
  r.contexts.emplace(id, std::move(context));
  return reinterpret_cast<DcHandle>(id);
}

int ReleaseDC(const void* window, DcHandle dc) {
  if (window != nullptr) return 0;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  DeviceContextObject* context = r.Context(dc);
  // Memory contexts must go through DeleteDC, so ReleaseDC leaves them alone and reports 0.
  if (context == nullptr || !context->isScreen) return 0;
  r.contexts.erase(reinterpret_cast<std::uintptr_t>(dc));
  return 1;
}

DcHandle CreateCompatibleDC(DcHandle dc) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (r.contextCreationFails) return nullptr;
  // A null `dc` means the screen; a non-null one must still be registered.
  if (dc != nullptr && r.Context(dc) == nullptr) return nullptr;
  const std::uintptr_t id = r.NewId();
  auto context = std::make_unique<DeviceContextObject>();
  context->selected = kPlaceholderBitmap;
  r.contexts.emplace(id, std::move(context));
  return reinterpret_cast<DcHandle>(id);
}

bool DeleteDC(DcHandle dc) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  DeviceContextObject* context = r.Context(dc);
  if (context == nullptr || context->isScreen) return false;
  // Clearing the bitmap's back link lets DeleteObject free it afterwards; the bitmap itself stays
  // alive.
  if (context->selected != kPlaceholderBitmap) {
    if (BitmapObject* bitmap = r.Bitmap(reinterpret_cast<BitmapHandle>(context->selected))) {
      bitmap->selectedIn = nullptr;
    }
  }
  r.contexts.erase(reinterpret_cast<std::uintptr_t>(dc));
  return true;
}

BitmapHandle CreateDIBSection(DcHandle dc, const BitmapInfoHeader* header, std::uint32_t usage,
                              void** bits, const void* section, std::uint32_t offset) {
  // Nulling the output first means every early return below leaves *bits null.
  if (bits != nullptr) *bits = nullptr;
  if (header == nullptr || bits == nullptr || offset != 0 || usage != kDibRgbColours) {
    return nullptr;
  }
  const BitmapInfoHeader& h = *header;
  if (h.headerSize != kBitmapHeaderSize || h.planes != 1 || h.bitsPerPixel != 24 ||
      h.compression != kUncompressed || h.width < 1 || h.height == 0 ||
      h.height == INT32_MIN) {
    return nullptr;
  }
  const std::int64_t rows = h.height < 0 ? -static_cast<std::int64_t>(h.height) : h.height;
  // Rows are padded to a multiple of 4 bytes: width 5 gives 15 bytes, and (15 + 3) & ~3 = 16;
  // width 4 gives (12 + 3) & ~3 = 12.
  const std::int64_t stride = (3 * static_cast<std::int64_t>(h.width) + 3) & ~std::int64_t{3};
  // The stride must fit the surface's int32 field, and the division keeps stride * rows from
  // overflowing.
  if (stride > INT32_MAX || stride > INT64_MAX / rows) return nullptr;
  const std::int64_t bytes = stride * rows;
  // A nonzero imageSize that cannot hold every padded row is rejected; 0 means the size is left to
  // the computed value.
  if (h.imageSize != 0 && h.imageSize < bytes) return nullptr;

  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  if (dc != nullptr && r.Context(dc) == nullptr) return nullptr;
  // The limit is read under the lock because SetBitmapAllocationLimit can change it from another
  // thread.
  if (static_cast<std::uint64_t>(bytes) > r.allocationLimit) return nullptr;
  // The pixels start zeroed (a picture's large ones in 2 MiB pages, see ZeroedBlock), or are the
  // section's, taken over.
  retinex::ZeroedBlock memory;
  if (section != nullptr) {
    auto* pixels = const_cast<PixelSection*>(static_cast<const PixelSection*>(section));
    // A section too small for the bitmap is refused before its memory is taken, so on failure the
    // caller keeps it.
    if (pixels->memory.size() < static_cast<std::uint64_t>(bytes)) return nullptr;
    memory = std::move(pixels->memory);
  } else {
    try {
      memory = retinex::ZeroedBlock(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  auto bitmap = std::make_unique<BitmapObject>();
  bitmap->surface = SurfaceView{memory.data(), h.width, static_cast<std::int32_t>(rows),
                                static_cast<std::int32_t>(stride), h.height < 0};
  bitmap->memory = std::move(memory);
  *bits = bitmap->surface.bits;
  const std::uintptr_t id = r.NewId();
  r.bitmaps.emplace(id, std::move(bitmap));
  return reinterpret_cast<BitmapHandle>(id);
}

BitmapHandle SelectObject(DcHandle dc, BitmapHandle bitmapHandle) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  DeviceContextObject* context = r.Context(dc);
  if (context == nullptr || context->isScreen) return nullptr;
  BitmapObject* bitmap = nullptr;
  // Selecting the placeholder is how a caller deselects a bitmap; it needs no lookup and gets no
  // back link.
  if (bitmapHandle != kPlaceholderBitmap) {
    bitmap = r.Bitmap(bitmapHandle);
    if (bitmap == nullptr) return nullptr;
    // Reselecting a bitmap into the context that already holds it is allowed.
    if (bitmap->selectedIn != nullptr && bitmap->selectedIn != dc) return nullptr;
  }
  BitmapHandle previous = context->selected;
  if (previous != kPlaceholderBitmap) {
    // The old link is cleared before the new one is set, so when the same bitmap is reselected it
    // ends up linked to `dc` again.
    if (BitmapObject* old = r.Bitmap(previous)) old->selectedIn = nullptr;
  }
  context->selected = bitmapHandle;
  if (bitmap != nullptr) bitmap->selectedIn = dc;
  return previous;
}

bool DeleteObject(BitmapHandle bitmapHandle) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  BitmapObject* bitmap = r.Bitmap(bitmapHandle);
  // The placeholder is never a registry key, so it fails here like any dead handle.
  if (bitmap == nullptr || bitmap->selectedIn != nullptr) return false;
  r.bitmaps.erase(reinterpret_cast<std::uintptr_t>(bitmapHandle));
  return true;
}

int BitBlt(DcHandle dst, int x, int y, int cx, int cy, DcHandle src, int xSrc, int ySrc,
           std::uint32_t rop) {
  // SRCCOPY and the other supported codes are accepted before the lock is taken; negative sizes
  // never draw.
  if (!IsSupportedRasterOp(rop) || cx < 0 || cy < 0) return 0;
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const SurfaceView* to = r.Surface(dst);
  if (to == nullptr) return 0;
  const bool usesSource = RasterOpUsesSource(rop);
  const SurfaceView* from = nullptr;
  if (usesSource) {
    from = r.Surface(src);
    if (from == nullptr) return 0;
  }

  // Offsets i (columns) and j (rows) of the rectangle that lie inside both surfaces.
  std::int64_t iLow = std::max<std::int64_t>(0, -static_cast<std::int64_t>(x));
  // Clipping to the destination, for example x = -2, cx = 10 and width 5 gives i from 2 to min(10,
  // 7) = 7: five columns landing on destination columns 0 to 4.
  std::int64_t iHigh = std::min<std::int64_t>(cx, static_cast<std::int64_t>(to->width) - x);
  std::int64_t jLow = std::max<std::int64_t>(0, -static_cast<std::int64_t>(y));
  std::int64_t jHigh = std::min<std::int64_t>(cy, static_cast<std::int64_t>(to->height) - y);
  // Operations that ignore the source skip the source clip, so a null or unusable `src` does not
  // matter for them.
  if (usesSource) {
    iLow = std::max<std::int64_t>(iLow, -static_cast<std::int64_t>(xSrc));
    iHigh = std::min<std::int64_t>(iHigh, static_cast<std::int64_t>(from->width) - xSrc);
    jLow = std::max<std::int64_t>(jLow, -static_cast<std::int64_t>(ySrc));
    jHigh = std::min<std::int64_t>(jHigh, static_cast<std::int64_t>(from->height) - ySrc);
  }
  // A rectangle clipped away entirely still counts as a completed transfer.
  if (iLow >= iHigh || jLow >= jHigh) return 1;

  const std::size_t rowBytes = static_cast<std::size_t>(iHigh - iLow) * 3;
  const auto rows = static_cast<std::size_t>(jHigh - jLow);
  // A transfer within one surface reads a copy of the source rows so overlapping areas come out
  // as if read before any write.
  std::vector<std::uint8_t> sourceCopy;
  // Comparing the pixel addresses detects both surfaces being the same bitmap, whatever contexts
  // name it.
  if (usesSource && from->bits == to->bits) {
    sourceCopy.resize(rowBytes * rows);
    for (std::size_t j = 0; j < rows; ++j) {
      const std::uint8_t* s = from->Row(static_cast<std::int32_t>(ySrc + jLow + static_cast<std::int64_t>(j))) +
                              (xSrc + iLow) * 3;
      std::memcpy(sourceCopy.data() + j * rowBytes, s, rowBytes);
    }
  }
  for (std::size_t j = 0; j < rows; ++j) {
    std::uint8_t* d = to->Row(static_cast<std::int32_t>(y + jLow + static_cast<std::int64_t>(j))) + (x + iLow) * 3;
    const std::uint8_t* s = nullptr;
    if (usesSource) {
      s = sourceCopy.empty()
              ? from->Row(static_cast<std::int32_t>(ySrc + jLow + static_cast<std::int64_t>(j))) + (xSrc + iLow) * 3
              : sourceCopy.data() + j * rowBytes;
    }
    if (rop == SRCCOPY) {
      std::memcpy(d, s, rowBytes);
    } else {
      for (std::size_t b = 0; b < rowBytes; ++b) {
        // For operations without a source the source byte is taken as 0 and only the destination
        // byte shapes the result.
        d[b] = ApplyRasterOp(rop, s != nullptr ? s[b] : 0, d[b]);
      }
    }
  }
  return 1;
}

std::optional<SurfaceView> SelectedSurface(DcHandle dc) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const SurfaceView* surface = r.Surface(dc);
  if (surface == nullptr) return std::nullopt;
  // The view is returned by value so it stays usable after the lock is released; its `bits` stay
  // valid only until the bitmap is deleted.
  return *surface;
}

std::size_t LiveDeviceContexts() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.contexts.size();
}

std::size_t LiveBitmaps() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.bitmaps.size();
}

std::size_t BitmapAllocationLimit() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.allocationLimit;
}

void SetBitmapAllocationLimit(std::size_t bytes) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.allocationLimit = bytes;
}

// The flag affects only CreateCompatibleDC; GetDC and CreateDIBSection ignore it.
void SetContextCreationFails(bool fails) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  r.contextCreationFails = fails;
}

}  // namespace platform
