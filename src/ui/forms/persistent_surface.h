#pragma once
// A picture box's persistent drawing surface: a memory device context of the drawing layer with a
// 24-bit top-down bitmap section selected. Whatever is drawn into its device context lands in the
// section's bytes and stays there until the surface is remade; the box paints by wrapping those
// same bytes in a QImage, so nothing is converted or copied on the way to the screen.
#include <cstdint>

#include <QImage>

#include "platform/handles.h"

namespace forms {

class PersistentSurface {
 public:
  PersistentSurface() = default;
  ~PersistentSurface();
  PersistentSurface(const PersistentSurface&) = delete;
  PersistentSurface& operator=(const PersistentSurface&) = delete;

  // Replaces the surface by one of width x height pixels filled with `fill` (0xRRGGBB); with
  // `keepContent` the old surface's pixels are copied in where both overlap. A side below 1 leaves
  // no surface. Returns false, keeping the old surface as it was, when the drawing layer cannot
  // make the new context or bitmap.
  bool Resize(std::int32_t width, std::int32_t height, std::uint32_t fill, bool keepContent);

  // Selects the original bitmap back, deletes the context and the bitmap. Safe at any time.
  void Release();

  // The device context to draw into; null when no surface is held.
  platform::DcHandle hdc() const { return hdc_; }
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }

  // The surface's bytes as a QImage (Format_BGR888, bytes per line = the section's stride) that
  // refers to the section's memory without copying it. Null when no surface is held. Valid until
  // the surface is resized or released.
  QImage View() const;

 private:
  platform::DcHandle hdc_ = nullptr;
  platform::BitmapHandle bitmap_ = nullptr;
  platform::BitmapHandle oldBitmap_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
};

}  // namespace forms
