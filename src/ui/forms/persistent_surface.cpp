/*
 * Makes and frees a memory context of the drawing layer with a 24-bit section selected, and
 * exposes that section's bytes to Qt. Resize builds the whole new surface, fills it and optionally
 * copies the old pixels in, and only then releases the old one, so a failure leaves the previous
 * surface intact. Release selects the original bitmap back before deleting anything. View wraps
 * whatever section is selected at the moment it is called.
 */
#include "ui/forms/persistent_surface.h"

#include "platform/bitmap_header.h"
#include "platform/drawing.h"
#include "platform/raster_op.h"

namespace forms {

PersistentSurface::~PersistentSurface() { Release(); }

bool PersistentSurface::Resize(std::int32_t width, std::int32_t height, std::uint32_t fill,
                               bool keepContent) {
  // A zero or negative side means no surface: the old one is freed, and this still counts as
  // success.
  if (width < 1 || height < 1) {
    Release();
    return true;
  }

  platform::BitmapInfoHeader header;
  header.headerSize = platform::kBitmapHeaderSize;
  header.width = width;
  header.height = -height;  // top-down rows, like the image buffer
  header.planes = 1;
  header.bitsPerPixel = 24;
  header.compression = platform::kUncompressed;

  platform::DcHandle screen = platform::GetDC(nullptr);
  platform::DcHandle dc = platform::CreateCompatibleDC(screen);
  // The screen context serves only as the model for the compatible context and is given back at
  // once.
  platform::ReleaseDC(nullptr, screen);
  if (dc == nullptr) return false;
  void* bits = nullptr;
  platform::BitmapHandle section =
      platform::CreateDIBSection(dc, &header, platform::kDibRgbColours, &bits, nullptr, 0);
  if (section == nullptr) {
    platform::DeleteDC(dc);
    return false;  // the old surface stays as it was
  }
  // The context's original bitmap is kept so Release can select it back before the section is
  // deleted.
  platform::BitmapHandle original = platform::SelectObject(dc, section);

  const auto surface = platform::SelectedSurface(dc);
  // The 0xRRGGBB fill is split into the section's blue, green, red byte order; 0x336699 writes the
  // bytes 0x99, 0x66, 0x33.
  const std::uint8_t blue = fill & 0xFF, green = (fill >> 8) & 0xFF, red = (fill >> 16) & 0xFF;
  for (std::int32_t y = 0; y < height; ++y) {
    std::uint8_t* row = surface->Row(y);
    for (std::int32_t x = 0; x < width; ++x) {
      row[3 * x] = blue;
      row[3 * x + 1] = green;
      row[3 * x + 2] = red;
    }
  }
  if (keepContent && hdc_ != nullptr) {
    // The copy runs after the fill, so any area the old surface does not cover keeps the fill
    // colour.
    platform::BitBlt(dc, 0, 0, width, height, hdc_, 0, 0, platform::SRCCOPY);
  }

  // The old surface is freed only now, after its pixels have been copied.
  Release();
  hdc_ = dc;
  bitmap_ = section;
  oldBitmap_ = original;
  width_ = width;
  height_ = height;
  return true;
}

void PersistentSurface::Release() {
  if (hdc_ == nullptr) return;
  platform::SelectObject(hdc_, oldBitmap_);
  platform::DeleteDC(hdc_);
  platform::DeleteObject(bitmap_);
  hdc_ = nullptr;
  bitmap_ = nullptr;
  oldBitmap_ = nullptr;
  width_ = 0;
  height_ = 0;
}

QImage PersistentSurface::View() const {
  const auto surface = platform::SelectedSurface(hdc_);
  // With nothing selected there are no bytes to wrap, and a null QImage comes back.
  if (!surface) return {};
  return QImage(surface->bits, surface->width, surface->height, surface->stride,
                QImage::Format_BGR888);
}

}  // namespace forms
