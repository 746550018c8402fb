#include "image/cimage.h"

#include "platform/bitmap_header.h"
#include "platform/drawing.h"

namespace retinex {

Cimage::~Cimage() { DisposeResource(); }

bool Cimage::CreateNewImage(std::int32_t Width, std::int32_t Height) {
  return CreateImage(Width, Height, nullptr);
}

bool Cimage::CreateImage(std::int32_t Width, std::int32_t Height, platform::PixelSection* section) {
  if (Width < 1 || Height < 1) return false;

  // The stride and the byte count are formed in 64 bits: a buffer whose bytes do not fit a signed
  // 32-bit count cannot be described by the bitmap header, so it is refused before anything changes.
  const std::int64_t stride = (3 * static_cast<std::int64_t>(Width) + 3) & ~std::int64_t{3};
  if (stride > INT32_MAX / Height) return false;  // stride * Height > INT32_MAX, without overflow

  DisposeResource();
  Stride_ = static_cast<std::int32_t>(stride);

  platform::BitmapInfoHeader header;
  header.headerSize = platform::kBitmapHeaderSize;
  header.width = Width;
  header.height = -Height;  // top-down rows
  header.planes = 1;
  header.bitsPerPixel = 24;
  header.compression = platform::kUncompressed;
  header.imageSize = static_cast<std::uint32_t>(stride * Height);

  platform::DcHandle screen = platform::GetDC(nullptr);
  hdc_ = platform::CreateCompatibleDC(screen);
  platform::ReleaseDC(nullptr, screen);
  // Without a memory context there is nothing to select the bitmap into and nothing that release
  // could later key on, so this is a failed creation with nothing held.
  if (hdc_ == nullptr) return false;

  void* bits = nullptr;
  handle_ = platform::CreateDIBSection(hdc_, &header, platform::kDibRgbColours, &bits, section, 0);
  Pointer_ = static_cast<std::uint8_t*>(bits);
  if (handle_ == nullptr) {
    Pointer_ = nullptr;
    return false;
  }

  OldBitmap = platform::SelectObject(hdc_, handle_);
  Height_ = Height;
  Width_ = Width;
  PixelBytes_ = std::span<std::uint8_t>(Pointer_, static_cast<std::size_t>(stride * Height));
  return true;
}

void Cimage::DisposeResource() {
  if (hdc_ == nullptr) return;
  platform::SelectObject(hdc_, OldBitmap);
  platform::DeleteDC(hdc_);
  platform::DeleteObject(handle_);
  PixelBytes_ = {};
  Width_ = 0;
  Height_ = 0;
  handle_ = nullptr;
  OldBitmap = nullptr;
  Pointer_ = nullptr;
  hdc_ = nullptr;
}

bool Cimage::OutPut(platform::DcHandle OutDC, std::int32_t X, std::int32_t Y, std::int32_t Width,
                    std::int32_t Height, std::int32_t SrcX, std::int32_t SrcY,
                    std::uint32_t dwRop) {
  const std::int32_t width = Width == 0 ? Width_ : Width;
  const std::int32_t height = Height == 0 ? Height_ : Height;
  return platform::BitBlt(OutDC, X, Y, width, height, hdc_, SrcX, SrcY, dwRop) != 0;
}

}  // namespace retinex
