#pragma once
// Cimage: one 24-bit colour pixel buffer that is at the same time a bitmap section selected in a
// memory device context (so the drawing layer can draw into it and copy it out) and a plain byte
// sequence, PixelBytes, that the Retinex enhancement reads and rewrites in place.
//
// Pixel layout: 3 bytes per pixel in the order blue, green, red; rows top-down (row 0 is the top
// row); Stride = 3*Width rounded up to a multiple of 4. The byte of channel c of pixel (x, y) is
// PixelBytes()[y*Stride + 3*x + c]. The bytes from 3*Width to Stride-1 of each row are padding.
//
// States: empty; holding a buffer; or, after a bitmap that could not be made, holding only a memory
// device context. Stride keeps the value of the last accepted size request.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/handles.h"
#include "platform/raster_op.h"
#include "retinex/enhancement_observer.h"

namespace platform {
class StdPicture;
}

namespace retinex {

class EnhancementProgress;

// One colour channel as Width*Height single-precision values, index y*Width + x.
using ChannelPlane = std::vector<float>;

// How Frankle_Mccann_Retinex computes: Plain runs the passes one after the other exactly as
// formulated (the reference); Fast gives the same bytes with vector kernels on every core.
enum class RetinexEngine { Plain, Fast };

class Cimage {
 public:
  Cimage() = default;
  ~Cimage();
  Cimage(const Cimage&) = delete;
  Cimage& operator=(const Cimage&) = delete;

  // Read-only properties.
  std::uint8_t* Pointer() const { return Pointer_; }
  std::int32_t Width() const { return Width_; }
  std::int32_t Height() const { return Height_; }
  std::int32_t Stride() const { return Stride_; }
  platform::DcHandle hdc() const { return hdc_; }
  platform::BitmapHandle handle() const { return handle_; }

  // Non-owning view of the pixel memory: Stride*Height bytes at Pointer, empty when no buffer is held.
  std::span<std::uint8_t> PixelBytes() const { return PixelBytes_; }

  // Makes a buffer of exactly Width x Height pixels, releasing the previous one first. False when
  // a side is below 1 (nothing changes), when Stride*Height exceeds the signed 32-bit range
  // (nothing changes either), when no memory device context can be made (the old buffer is
  // released, nothing is held), or when the bitmap cannot be made (the old buffer is released and
  // only the new memory device context is held). New pixels start zeroed.
  bool CreateNewImage(std::int32_t Width, std::int32_t Height);

  // Block transfer of the buffer onto OutDC. A Width or Height of 0 stands for the buffer's own;
  // everything else reaches the drawing layer unchanged. True when the transfer was done.
  bool OutPut(platform::DcHandle OutDC, std::int32_t X = 0, std::int32_t Y = 0,
              std::int32_t Width = 0, std::int32_t Height = 0, std::int32_t SrcX = 0,
              std::int32_t SrcY = 0, std::uint32_t dwRop = platform::SRCCOPY);

  // Releases the buffer, its bitmap and its memory device context. Safe at any time, any number of
  // times. Stride keeps its value.
  void DisposeResource();

  // Imports a decoded picture at its size in screen pixels, drawn upright into the buffer.
  // Returns true when the picture was drawn. StdPic may be null (nothing happens).
  bool LoadPictureFromStdPicture(const platform::StdPicture* StdPic);
  // The same import of a picture no longer needed: when its pixels are already in the buffer's
  // layout at the buffer's size (a picture decoded at the screen's density), the buffer takes its
  // memory over instead of drawing a copy, and the picture is left without pixels; the buffer's
  // bytes are the same either way. After a failure the picture may be left without pixels.
  bool LoadPictureFromStdPicture(platform::StdPicture&& StdPic);

  // Enhances the buffer's pixels in place (Frankle-McCann Retinex) with Iteration repetitions at
  // each scale and returns the elapsed milliseconds. Throws OverflowError or OutOfMemoryError;
  // see the enhancement's sources for what a failure leaves in the buffer. Uses the fast engine.
  std::int32_t Frankle_Mccann_Retinex(std::int32_t Iteration = 8);
  // The same with the engine chosen; both give the same bytes and the same errors.
  std::int32_t Frankle_Mccann_Retinex(std::int32_t Iteration, RetinexEngine engine);
  // The same, reporting its progress to `observer` and stopping with CancelledError (the buffer
  // unchanged) when the observer's token is cancelled; see retinex/enhancement_observer.h.
  std::int32_t Frankle_Mccann_Retinex(std::int32_t Iteration, RetinexEngine engine,
                                      const EnhancementObserver& observer);

 private:
  // CreateNewImage, the pixels taken from `section` when it is not null.
  bool CreateImage(std::int32_t Width, std::int32_t Height, platform::PixelSection* section);
  friend struct CimageTestAccess;

  std::int32_t HiMetricToPixel(const std::int32_t& Extent, const bool& Horizontal) const;

  // The multi-scale propagation of one channel plane, in place. `progress`, when given, hears of
  // every pass and may stop the propagation with CancelledError between passes.
  static void RetinexChannel(ChannelPlane& plane, std::int32_t Width, std::int32_t Height,
                             std::int32_t Iteration, EnhancementProgress* progress = nullptr);
  // One pass: compare every pixel with its partner at (dx, dy), then average into OP.
  static void ProductUpdate(const ChannelPlane& plane, ChannelPlane& OP, ChannelPlane& NP,
                            std::int32_t dx, std::int32_t dy, std::int32_t Width,
                            std::int32_t Height);

  std::int32_t Width_ = 0;
  std::int32_t Height_ = 0;
  std::int32_t Stride_ = 0;
  platform::DcHandle hdc_ = nullptr;
  std::uint8_t* Pointer_ = nullptr;
  platform::BitmapHandle handle_ = nullptr;
  platform::BitmapHandle OldBitmap = nullptr;
  std::span<std::uint8_t> PixelBytes_;
};

}  // namespace retinex
