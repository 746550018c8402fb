/*
 * Tests the platform drawing layer: memory device contexts, 24-bit device-independent sections,
 * block transfers with raster operations, and a replaceable tick-count source. The Surface helper
 * builds a context with a section selected into it, and tests read and write the section's memory
 * directly to check what each transfer did. The layer's live-object counters show when contexts
 * and bitmaps are released. The layer enforces an order: a bitmap must be unselected before it can
 * be deleted, and a handle is dead once deleted or released.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/drawing.h"
#include "platform/raster_op.h"
#include "platform/tick_count.h"

namespace {

using namespace platform;

// A memory context with a w x h top-down 24-bit section selected, released on scope exit.
struct Surface {
  DcHandle dc = nullptr;
  BitmapHandle bitmap = nullptr;
  BitmapHandle old = nullptr;
  std::uint8_t* bits = nullptr;
  int width = 0, height = 0, stride = 0;

  // A negative header height asks for a top-down section, in which memory row 0 is the picture's
  // top row.
  Surface(int w, int h, bool topDown = true) : width(w), height(h) {
    dc = CreateCompatibleDC(nullptr);
    BitmapInfoHeader header;
    header.headerSize = 40;
    header.width = w;
    header.height = topDown ? -h : h;
    header.planes = 1;
    header.bitsPerPixel = 24;
    void* memory = nullptr;
    bitmap = CreateDIBSection(dc, &header, kDibRgbColours, &memory, nullptr, 0);
    bits = static_cast<std::uint8_t*>(memory);
    old = SelectObject(dc, bitmap);
    // Repeats the layer's own rounding, for example w = 3 gives (9 + 3) & ~3 = 12, so that At and
    // Fill address the same rows as the layer.
    stride = (3 * w + 3) & ~3;
  }
  // The placeholder is selected back first because a bitmap still selected cannot be deleted.
  // Deleting it in that state would fail and leave it counted as live.
  ~Surface() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  // y is a row in memory; for a bottom-up section y = 0 is the picture's bottom row.
  std::uint8_t& At(int x, int y, int c) { return bits[y * stride + 3 * x + c]; }
  void Fill(std::uint8_t value) { std::memset(bits, value, static_cast<std::size_t>(stride) * height); }
};

// The height's sign is kept as given: positive is bottom-up, and callers pass a negative height
// for a top-down section.
BitmapInfoHeader Header24(int w, int h) {
  BitmapInfoHeader header;
  header.headerSize = 40;
  header.width = w;
  header.height = h;
  header.planes = 1;
  header.bitsPerPixel = 24;
  return header;
}

// A screen context from GetDC is counted like a memory context. Its second release returns 0
// because the handle is already dead.
TEST(DrawingLayer, ObjectsAreCountedUntilReleased) {
  const auto contexts = LiveDeviceContexts();
  const auto bitmaps = LiveBitmaps();
  {
    Surface surface(3, 2);
    ASSERT_NE(surface.bitmap, nullptr);
    EXPECT_NE(surface.old, nullptr) << "a new memory context has a placeholder bitmap selected";
    EXPECT_EQ(LiveDeviceContexts(), contexts + 1);
    EXPECT_EQ(LiveBitmaps(), bitmaps + 1);
    DcHandle screen = GetDC(nullptr);
    EXPECT_EQ(LiveDeviceContexts(), contexts + 2);
    EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
    EXPECT_EQ(ReleaseDC(nullptr, screen), 0) << "a released context is dead";
  }
  EXPECT_EQ(LiveDeviceContexts(), contexts);
  EXPECT_EQ(LiveBitmaps(), bitmaps);
}

// A bitmap can be selected into only one context at a time. After DeleteDC, the handle is refused
// by DeleteDC, SelectObject and CreateCompatibleDC alike.
TEST(DrawingLayer, SelectedBitmapCannotBeDeletedAndDeadHandlesAreRefused) {
  Surface surface(2, 2);
  EXPECT_FALSE(DeleteObject(surface.bitmap)) << "still selected";
  DcHandle other = CreateCompatibleDC(nullptr);
  EXPECT_EQ(SelectObject(other, surface.bitmap), nullptr) << "already selected elsewhere";
  EXPECT_TRUE(DeleteDC(other));
  EXPECT_FALSE(DeleteDC(other));
  EXPECT_EQ(SelectObject(other, surface.bitmap), nullptr);
  EXPECT_EQ(CreateCompatibleDC(other), nullptr) << "compatible with a dead context";
}

TEST(DrawingLayer, SectionGeometryAndRefusedHeaders) {
  DcHandle dc = CreateCompatibleDC(nullptr);
  // Starts non-null so the test can see that a refused creation writes null back.
  void* bits = reinterpret_cast<void*>(1);
  BitmapInfoHeader bad = Header24(5, -3);
  bad.bitsPerPixel = 32;
  EXPECT_EQ(CreateDIBSection(dc, &bad, kDibRgbColours, &bits, nullptr, 0), nullptr);
  EXPECT_EQ(bits, nullptr);
  BitmapInfoHeader zero = Header24(0, 3);
  EXPECT_EQ(CreateDIBSection(dc, &zero, kDibRgbColours, &bits, nullptr, 0), nullptr);
  BitmapInfoHeader absurd = Header24(INT32_MAX, INT32_MAX);
  EXPECT_EQ(CreateDIBSection(dc, &absurd, kDibRgbColours, &bits, nullptr, 0), nullptr);
  BitmapInfoHeader small = Header24(5, -3);
  small.imageSize = 10;  // less than 16 * 3
  EXPECT_EQ(CreateDIBSection(dc, &small, kDibRgbColours, &bits, nullptr, 0), nullptr);

  // Five pixels need 15 bytes, rounded up to a 16-byte stride, so three rows take 48 bytes and
  // Row(2) begins 32 bytes in.
  BitmapInfoHeader good = Header24(5, -3);
  BitmapHandle bitmap = CreateDIBSection(dc, &good, kDibRgbColours, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  BitmapHandle old = SelectObject(dc, bitmap);
  auto surface = SelectedSurface(dc);
  ASSERT_TRUE(surface.has_value());
  EXPECT_EQ(surface->stride, 16);
  EXPECT_EQ(surface->width, 5);
  EXPECT_EQ(surface->height, 3);
  EXPECT_EQ(surface->bits, bits);
  EXPECT_EQ(surface->Row(2), static_cast<std::uint8_t*>(bits) + 32);
  const std::vector<std::uint8_t> zeros(48, 0);
  EXPECT_EQ(std::memcmp(bits, zeros.data(), 48), 0) << "new pixel memory is zeroed";
  SelectObject(dc, old);
  EXPECT_FALSE(SelectedSurface(dc).has_value()) << "the placeholder is no surface";
  EXPECT_TRUE(DeleteObject(bitmap));
  EXPECT_TRUE(DeleteDC(dc));
}

TEST(DrawingLayer, AllocationLimitGivesNullBitmap) {
  const std::size_t limit = BitmapAllocationLimit();
  SetBitmapAllocationLimit(1000);
  DcHandle dc = CreateCompatibleDC(nullptr);
  void* bits = nullptr;
  // 3 * 83 = 249 rounds up to a stride of 252; four rows take 1008 bytes, over the 1000-byte
  // limit, while three take 756.
  BitmapInfoHeader within = Header24(83, -4);  // 252 * 4 = 1008 bytes: above
  EXPECT_EQ(CreateDIBSection(dc, &within, kDibRgbColours, &bits, nullptr, 0), nullptr);
  BitmapInfoHeader fits = Header24(83, -3);  // 756 bytes
  BitmapHandle bitmap = CreateDIBSection(dc, &fits, kDibRgbColours, &bits, nullptr, 0);
  EXPECT_NE(bitmap, nullptr);
  SetBitmapAllocationLimit(limit);
  DeleteObject(bitmap);
  DeleteDC(dc);
}

// Source pixel (x, y) holds 100 + 10 * y + x in every channel. In the first copy, source (1..2,
// 1..2) lands on target (1..2, 0..1): target (1, 0) gets source (1, 1), which is 111. In the
// second, a shift of (-1, -1) puts source (1, 1) at target (0, 0), giving 111, and source (2, 2)
// at target (1, 1), giving 122. Only two columns land in that copy, so column 2 keeps 7.
TEST(DrawingLayer, BlockTransferCopiesAndClipsToBothSurfaces) {
  Surface source(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) source.At(x, y, c) = static_cast<std::uint8_t>(100 + 10 * y + x);
  Surface target(3, 3);
  target.Fill(7);
  // Copy source (1..3, 1..2) to (1, 0): clipped to target's width 3, so only 2 columns land.
  EXPECT_NE(BitBlt(target.dc, 1, 0, 3, 2, source.dc, 1, 1, SRCCOPY), 0);
  EXPECT_EQ(target.At(0, 0, 0), 7);
  EXPECT_EQ(target.At(1, 0, 0), 111);
  EXPECT_EQ(target.At(2, 0, 2), 112);
  EXPECT_EQ(target.At(1, 1, 1), 121);
  EXPECT_EQ(target.At(1, 2, 0), 7);
  // Negative destination and source positions clip at the top-left.
  target.Fill(7);
  EXPECT_NE(BitBlt(target.dc, -1, -1, 3, 3, source.dc, 0, 0, SRCCOPY), 0);
  EXPECT_EQ(target.At(0, 0, 0), 111);
  EXPECT_EQ(target.At(1, 1, 0), 122);
  EXPECT_EQ(target.At(2, 0, 0), 7);
  // Entirely outside: done, nothing written.
  target.Fill(7);
  EXPECT_NE(BitBlt(target.dc, 50, 50, 3, 3, source.dc, 0, 0, SRCCOPY), 0);
  EXPECT_NE(BitBlt(target.dc, 0, 0, 3, 3, source.dc, -10, 0, SRCCOPY), 0);
  EXPECT_EQ(target.At(0, 0, 0), 7);
  // Huge extents never reach outside either surface.
  EXPECT_NE(BitBlt(target.dc, 0, 0, INT32_MAX, INT32_MAX, source.dc, 0, 0, SRCCOPY), 0);
  EXPECT_EQ(target.At(2, 2, 0), 122);
}

// Each refused call returns 0 and writes nothing. BLACKNESS reads no source, so it succeeds with a
// null one and writes zeros.
TEST(DrawingLayer, BlockTransferRefusals) {
  Surface a(2, 2);
  Surface b(2, 2);
  a.Fill(1);
  b.Fill(9);
  EXPECT_EQ(BitBlt(a.dc, 0, 0, 2, 2, b.dc, 0, 0, 0x12345678u), 0) << "unknown raster code";
  EXPECT_EQ(BitBlt(a.dc, 0, 0, -1, 2, b.dc, 0, 0, SRCCOPY), 0) << "negative width";
  EXPECT_EQ(BitBlt(a.dc, 0, 0, 2, -1, b.dc, 0, 0, SRCCOPY), 0) << "negative height";
  EXPECT_EQ(BitBlt(nullptr, 0, 0, 2, 2, b.dc, 0, 0, SRCCOPY), 0);
  EXPECT_EQ(BitBlt(a.dc, 0, 0, 2, 2, nullptr, 0, 0, SRCCOPY), 0);
  DcHandle empty = CreateCompatibleDC(nullptr);
  EXPECT_EQ(BitBlt(a.dc, 0, 0, 2, 2, empty, 0, 0, SRCCOPY), 0) << "no bitmap selected";
  DeleteDC(empty);
  EXPECT_EQ(BitBlt(a.dc, 0, 0, 2, 2, empty, 0, 0, SRCCOPY), 0) << "deleted context";
  DcHandle screen = GetDC(nullptr);
  EXPECT_EQ(BitBlt(screen, 0, 0, 2, 2, b.dc, 0, 0, SRCCOPY), 0) << "the screen has no surface here";
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(a.At(0, 0, 0), 1) << "nothing was written by a refused call";
  EXPECT_NE(BitBlt(a.dc, 0, 0, 2, 2, nullptr, 0, 0, BLACKNESS), 0) << "no source needed";
  EXPECT_EQ(a.At(1, 1, 2), 0);
}

// Each operation is checked byte by byte on the last pixel's red byte. A 3-pixel row fills 9 bytes
// of a 12-byte stride, so bits[9] is row 0's first padding byte.
TEST(DrawingLayer, RasterOperationsCombineSourceAndDestination) {
  struct Case {
    std::uint32_t rop;
    std::uint8_t expected;
  };
  const std::uint8_t s = 0b11001010, d = 0b10100110;
  const Case cases[] = {
      {SRCCOPY, s},
      {SRCPAINT, static_cast<std::uint8_t>(s | d)},
      {SRCAND, static_cast<std::uint8_t>(s & d)},
      {SRCINVERT, static_cast<std::uint8_t>(s ^ d)},
      {SRCERASE, static_cast<std::uint8_t>(s & ~d)},
      {NOTSRCCOPY, static_cast<std::uint8_t>(~s)},
      {NOTSRCERASE, static_cast<std::uint8_t>(~(s | d))},
      {DSTINVERT, static_cast<std::uint8_t>(~d)},
      {BLACKNESS, 0x00},
      {WHITENESS, 0xFF},
  };
  Surface source(3, 2);
  source.Fill(s);
  for (const Case& c : cases) {
    Surface target(3, 2);
    target.Fill(d);
    EXPECT_NE(BitBlt(target.dc, 0, 0, 3, 2, source.dc, 0, 0, c.rop), 0) << std::hex << c.rop;
    EXPECT_EQ(target.At(2, 1, 2), c.expected) << std::hex << c.rop;
    EXPECT_EQ(target.bits[9], d) << "row padding is never touched, rop " << std::hex << c.rop;
  }
}

// A forward copy that read bytes already written would give 1, 1, 1; getting 1, 2, 3 shows the
// source was read before any of it was overwritten.
TEST(DrawingLayer, OverlappingTransferWithinOneSurfaceReadsTheOriginal) {
  Surface surface(4, 1);
  for (int x = 0; x < 4; ++x) surface.At(x, 0, 0) = static_cast<std::uint8_t>(x + 1);
  EXPECT_NE(BitBlt(surface.dc, 1, 0, 3, 1, surface.dc, 0, 0, SRCCOPY), 0);
  EXPECT_EQ(surface.At(1, 0, 0), 1);
  EXPECT_EQ(surface.At(2, 0, 0), 2);
  EXPECT_EQ(surface.At(3, 0, 0), 3);
}

// A 1-pixel row has a 4-byte stride, so memory row 1 starts at bits[4].
TEST(DrawingLayer, BottomUpSectionsStoreTheTopRowLast) {
  Surface bottomUp(1, 2, /*topDown=*/false);
  Surface topDown(1, 2);
  topDown.At(0, 0, 0) = 11;  // top row
  topDown.At(0, 1, 0) = 22;
  EXPECT_NE(BitBlt(bottomUp.dc, 0, 0, 1, 2, topDown.dc, 0, 0, SRCCOPY), 0);
  EXPECT_EQ(bottomUp.bits[0], 22) << "memory row 0 of a bottom-up section is the bottom row";
  EXPECT_EQ(bottomUp.bits[4], 11);
}

std::uint32_t g_ticks[2];
int g_tick_reads = 0;
// Alternates between the two scripted values, starting with g_ticks[0] after g_tick_reads is
// reset.
std::uint32_t ScriptedTicks() { return g_ticks[g_tick_reads++ % 2]; }

// The real clock is checked with unsigned subtraction, as two reads in quick succession. The
// scripted reads wrap around 2^32: 10 - (2^32 - 6) = 16 modulo 2^32. The source is reset before
// the checks so that a failure cannot leave the script in place.
TEST(TickCount, IsMonotonicAndCanBeSubstituted) {
  const std::uint32_t a = GetTickCount();
  const std::uint32_t b = GetTickCount();
  EXPECT_LT(static_cast<std::uint32_t>(b - a), 1000u);
  g_ticks[0] = 0xFFFFFFFAu;  // 2^32 - 6
  g_ticks[1] = 10;
  g_tick_reads = 0;
  SetTickSource(&ScriptedTicks);
  const std::uint32_t t0 = GetTickCount();
  const std::uint32_t t1 = GetTickCount();
  SetTickSource(nullptr);
  EXPECT_EQ(static_cast<std::int32_t>(t1 - t0), 16);
}

}  // namespace
