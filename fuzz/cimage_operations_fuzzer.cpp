// Drives random sequences of Cimage operations: creation at odd and absurd sizes, block transfers
// with any coordinates and raster codes, release and enhancement. Whatever the sequence, nothing
// may crash, read or write outside a buffer, or leak a context or bitmap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image/cimage.h"
#include "base/errors.h"
#include "platform/drawing.h"
#include "platform/raster_op.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return position_ >= size_; }
  std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  std::int32_t Int32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return static_cast<std::int32_t>(v);
  }
  // Mostly small values, sometimes anything: small sizes exercise the arithmetic, absurd ones the
  // refusals.
  std::int32_t Size() {
    const std::uint8_t kind = Byte();
    if (kind < 200) return static_cast<std::int32_t>(Byte() % 40) - 2;
    if (kind < 240) return static_cast<std::int32_t>(Byte()) * 16;
    return Int32();
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

constexpr std::uint32_t kCodes[] = {platform::SRCCOPY,    platform::SRCPAINT,    platform::SRCAND,
                                    platform::SRCINVERT,  platform::SRCERASE,    platform::NOTSRCCOPY,
                                    platform::NOTSRCERASE, platform::DSTINVERT,  platform::BLACKNESS,
                                    platform::WHITENESS,  0x12345678u,           0u};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep single allocations small enough that the fuzzer's memory limit is never the finding.
  platform::SetBitmapAllocationLimit(std::size_t{1} << 24);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t contexts = platform::LiveDeviceContexts();
  const std::size_t bitmaps = platform::LiveBitmaps();
  {
    Input in(data, size);
    retinex::Cimage images[2];
    int steps = 0;
    while (!in.Empty() && steps++ < 64) {
      retinex::Cimage& a = images[in.Byte() & 1];
      retinex::Cimage& b = images[in.Byte() & 1];
      switch (in.Byte() % 6) {
        case 0: {
          const std::int32_t w = in.Size(), h = in.Size();
          const bool made = a.CreateNewImage(w, h);
          if (made && (a.Width() != w || a.Height() != h || a.PixelBytes().size() !=
                                                                 static_cast<std::size_t>(a.Stride()) * h)) {
            std::abort();
          }
          if (made) std::memset(a.Pointer(), in.Byte(), a.PixelBytes().size());
          break;
        }
        case 1: {
          const std::int32_t x = in.Int32() % 64, y = in.Int32() % 64;
          const std::int32_t w = in.Size(), h = in.Size();
          const std::int32_t sx = in.Int32() % 64, sy = in.Int32() % 64;
          a.OutPut(b.hdc(), x, y, w, h, sx, sy, kCodes[in.Byte() % std::size(kCodes)]);
          break;
        }
        case 2:
          a.DisposeResource();
          break;
        case 3:
          if (a.Width() * static_cast<std::int64_t>(a.Height()) <= 4096) {
            try {
              a.Frankle_Mccann_Retinex(in.Byte() % 3);
            } catch (const retinex::OverflowError&) {
              // A channel whose maximum is 1: refused before any byte is written.
            }
          }
          break;
        case 4:
          if (!a.PixelBytes().empty()) {
            a.PixelBytes()[static_cast<std::uint32_t>(in.Int32()) % a.PixelBytes().size()] = in.Byte();
          }
          break;
        default: {
          const std::int32_t w = in.Size(), h = in.Size();
          platform::SetBitmapAllocationLimit(in.Byte() < 16 ? 64 : (std::size_t{1} << 24));
          a.CreateNewImage(w, h);
          platform::SetBitmapAllocationLimit(std::size_t{1} << 24);
          break;
        }
      }
    }
  }
  if (platform::LiveDeviceContexts() != contexts || platform::LiveBitmaps() != bitmaps) std::abort();
  return 0;
}
