#include "loader/plain_jpeg_decoder.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <jpeglib.h>

#include "base/processor_affinity.h"
#include "loader/jpeg_orientation.h"
#include "loader/turned_rows.h"

namespace loader {
namespace {

constexpr std::size_t kChunk = std::size_t{64} << 10;

// libjpeg's error manager, extended with the place to return to: libjpeg is C, so its fatal
// errors come back by longjmp, never by a C++ exception through its frames.
struct ErrorReturn {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};

void ReturnOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorReturn*>(info->err)->back, 1); }

// Warnings and trace messages are counted (num_warnings) but not printed.
void Silent(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}

// A source that reads the open descriptor in chunks with pread: the file checked is the file read.
// At the end of the file, or when a read fails, it says so and ends the data with an end marker,
// which counts as a warning, so such a file goes to Qt's reader instead.
struct DescriptorSource {
  jpeg_source_mgr manager;
  int fd;
  std::uint64_t offset;
  bool failed;
  JOCTET buffer[kChunk];
};

void InitSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr info) {
  auto* source = reinterpret_cast<DescriptorSource*>(info->src);
  ssize_t got;
  do {
    got = pread(source->fd, source->buffer, kChunk, static_cast<off_t>(source->offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got < 0) source->failed = true;
    ++info->err->num_warnings;
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    source->manager.next_input_byte = kEnd;
    source->manager.bytes_in_buffer = 2;
    return TRUE;
  }
  source->offset += static_cast<std::uint64_t>(got);
  source->manager.next_input_byte = source->buffer;
  source->manager.bytes_in_buffer = static_cast<std::size_t>(got);
  return TRUE;
}

void SkipInput(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  auto* source = reinterpret_cast<DescriptorSource*>(info->src);
  auto left = static_cast<std::size_t>(count);
  while (left > source->manager.bytes_in_buffer) {
    left -= source->manager.bytes_in_buffer;
    source->manager.bytes_in_buffer = 0;
    FillInput(info);
  }
  source->manager.next_input_byte += left;
  source->manager.bytes_in_buffer -= left;
}

void TermSource(j_decompress_ptr) {}

// Makes `source` the source of `info`, reading `fd` from its start.
void ReadFrom(jpeg_decompress_struct& info, DescriptorSource& source, int fd) {
  source.manager.init_source = InitSource;
  source.manager.fill_input_buffer = FillInput;
  source.manager.skip_input_data = SkipInput;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = TermSource;
  source.manager.next_input_byte = nullptr;
  source.manager.bytes_in_buffer = 0;
  source.fd = fd;
  source.offset = 0;
  source.failed = false;
  info.src = &source.manager;
}

constexpr JDIMENSION kBandRows = 128;

// Puts `rows` decoded rows (the picture's rows y0 onwards, `width` pixels each, row r at
// band + r * bandStride) where `orientation` (2 to 8) turns them in the output of rows `stride`
// bytes long. The picture is width x height as stored.
void PlaceTurned(const std::uint8_t* band, std::size_t bandStride, JDIMENSION y0, JDIMENSION rows,
                 JDIMENSION width, JDIMENSION height, int orientation, std::uint8_t* out,
                 std::size_t stride) {
  if (orientation <= 4) {
    // Rows stay rows: upside down for 3 and 4, each mirrored for 2 and 3.
    const bool mirrored = orientation == 2 || orientation == 3;
    for (JDIMENSION r = 0; r < rows; ++r) {
      const JDIMENSION y = y0 + r;
      const std::uint8_t* from = band + r * bandStride;
      std::uint8_t* to = out + static_cast<std::size_t>(orientation == 2 ? y : height - 1 - y) * stride;
      if (!mirrored) {
        std::memcpy(to, from, 3 * static_cast<std::size_t>(width));
        continue;
      }
      for (JDIMENSION x = 0; x < width; ++x) std::memcpy(to + 3 * static_cast<std::size_t>(width - 1 - x), from + 3 * x, 3);
    }
    return;
  }
  // Columns become rows: column x is row x (5, 6) or width - 1 - x (7, 8), and row y is at column
  // y (5, 8) or height - 1 - y (6, 7).
  const bool rowsReversed = orientation == 6 || orientation == 7;
  PlaceQuarterTurned(band, bandStride, rows, width, orientation == 7 || orientation == 8,
                     rowsReversed, rowsReversed ? height - 1 - y0 : y0, out, stride);
}

// Runs `work(info, warnings, source)` on a decompressor reading `fd` from its start, its header
// not read yet, and returns what it returns; false when libjpeg stops with an error. libjpeg is C,
// so its fatal errors come back here by longjmp, never by a C++ exception through its frames: the
// work may hold only plain C objects.
template <typename Work>
bool WithDecompressor(int fd, Work&& work) {
  jpeg_decompress_struct info;
  ErrorReturn error;
  // The source buffer is large for the stack of a worker thread; it lives on the heap.
  auto* source = new (std::nothrow) DescriptorSource;
  if (source == nullptr) return false;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = ReturnOnError;
  error.manager.emit_message = Silent;
  // Written after setjmp and read after a longjmp back, so volatile.
  volatile bool created = false;
  volatile bool result = false;
  if (setjmp(error.back) == 0) {
    jpeg_create_decompress(&info);
    created = true;
    ReadFrom(info, *source, fd);
    result = work(info, error.manager.num_warnings, *source);
  }
  if (created) jpeg_destroy_decompress(&info);
  delete source;
  return result;
}

// Decodes the output rows [first, end) into `out` (row y at out + y * stride). Only plain C objects
// live here, as longjmp requires; the output block is the caller's. True when those rows decoded
// without a warning (and, when they reach the last row, the rest of the file up to its end marker
// too). Rows before `first` are skipped: libjpeg reads through their coded data (it has to, to
// find where the later rows start) without transforming it, and gives the rows after them the
// same bytes as a decoding from the top (the tests cut files at every row to check this).
//
// With an `orientation` other than 1 the rows are decoded into `band` (kBandRows rows of the
// picture's width, the caller's) and placed turned (PlaceTurned), `stride` being the length of the
// turned picture's rows.
bool DecodeRows(int fd, std::int32_t width, std::int32_t height, std::int32_t stride,
                std::uint8_t* out, std::int32_t first, std::int32_t end, int orientation,
                std::uint8_t* band) {
  return WithDecompressor(fd, [&](jpeg_decompress_struct& info, const long& warnings,
                                  const DescriptorSource& source) {
    jpeg_read_header(&info, TRUE);
    const bool plainColours = (info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
                              (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1);
    if (!plainColours || info.data_precision != 8 || info.image_width != static_cast<JDIMENSION>(width) ||
        info.image_height != static_cast<JDIMENSION>(height) || warnings != 0) {
      return false;
    }
    info.out_color_space = JCS_EXT_BGR;
    info.dct_method = JDCT_ISLOW;
    info.do_fancy_upsampling = TRUE;
    jpeg_start_decompress(&info);
    bool going = info.output_width == static_cast<JDIMENSION>(width) &&
                 info.output_height == static_cast<JDIMENSION>(height) && info.output_components == 3;
    if (going && first > 0) {
      const auto skip = static_cast<JDIMENSION>(first);
      going = jpeg_skip_scanlines(&info, skip) == skip;
    }
    const auto last = static_cast<JDIMENSION>(end);
    while (going && orientation == 1 && info.output_scanline < last) {
      JSAMPROW row = out + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(stride);
      going = jpeg_read_scanlines(&info, &row, 1) == 1;
    }
    const std::size_t bandStride = 3 * static_cast<std::size_t>(width);
    while (going && orientation != 1 && info.output_scanline < last) {
      const JDIMENSION y0 = info.output_scanline;
      const JDIMENSION rows = std::min(kBandRows, last - y0);
      for (JDIMENSION r = 0; going && r < rows; ++r) {
        JSAMPROW row = band + r * bandStride;
        going = jpeg_read_scanlines(&info, &row, 1) == 1;
      }
      if (going) {
        PlaceTurned(band, bandStride, y0, rows, info.output_width, info.output_height, orientation,
                    out, static_cast<std::size_t>(stride));
      }
    }
    if (going && end == height) jpeg_finish_decompress(&info);
    return going && warnings == 0 && !source.failed;
  });
}

// What the header tells of how the file may be decoded in two parts: the coded data of a
// sequential Huffman-coded file can be read through without transforming it (skipped), that of a
// progressive or arithmetic-coded one cannot cheaply. False for anything that does not read
// cleanly.
bool SequentialHuffman(int fd) {
  return WithDecompressor(fd, [](jpeg_decompress_struct& info, const long& warnings,
                                 const DescriptorSource&) {
    jpeg_read_header(&info, TRUE);
    return !jpeg_has_multiple_scans(&info) && !info.arith_code && !info.progressive_mode &&
           warnings == 0;
  });
}

// The cores this process may run on.
int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Decodes rows [0, split) here and [split, height) on a second thread at the same time; all rows
// here when there is no thread for it.
bool Decode(int fd, std::int32_t width, std::int32_t height, std::int32_t stride, std::uint8_t* out,
            std::int32_t split, int orientation) {
  // Each part's band of rows to turn, made here: the decoding itself may not own memory.
  const std::size_t bandRows = std::min<std::size_t>(kBandRows, static_cast<std::size_t>(height));
  const std::size_t bandBytes = orientation == 1 ? 0 : bandRows * 3 * static_cast<std::size_t>(width);
  const std::unique_ptr<std::uint8_t[]> bands(new std::uint8_t[2 * bandBytes]);
  std::uint8_t* const upperBand = bands.get();
  std::uint8_t* const lowerBand = bands.get() + bandBytes;
  if (split <= 0 || split >= height) {
    return DecodeRows(fd, width, height, stride, out, 0, height, orientation, upperBand);
  }
  bool lowerDecoded = false;
  std::thread lower;
  const int here = ::sched_getcpu();
  try {
    lower = std::thread([&] {
      // A new thread may start on its maker's processor and stay there a while (seen here).
      retinex::MoveOffProcessor(here);
      lowerDecoded = DecodeRows(fd, width, height, stride, out, split, height, orientation, lowerBand);
    });
  } catch (const std::system_error&) {
    return DecodeRows(fd, width, height, stride, out, 0, height, orientation, upperBand);
  }
  const bool upperDecoded = DecodeRows(fd, width, height, stride, out, 0, split, orientation, upperBand);
  lower.join();
  return upperDecoded && lowerDecoded;
}

}  // namespace

std::int32_t PlainJpegSplitRow(const PictureFile& file, std::int32_t width, std::int32_t height) {
  constexpr std::int64_t kSmallestSplit = std::int64_t{1} << 20;
  const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
  if (pixels < kSmallestSplit || height < 64 || UsableCores() < 2 ||
      !SequentialHuffman(file.Descriptor())) {
    return 0;
  }
  // The second part first reads through the coded data of the rows before it, which takes a
  // share of a whole decoding that grows with the bytes a pixel takes: measured on 12-megapixel
  // photographs, 0.38-0.43 of it at 0.15 bytes a pixel, about 0.6 at 0.58. The first part gets
  // the rows that make both parts take as long.
  const double bytesPerPixel = static_cast<double>(file.Size()) / static_cast<double>(pixels);
  const double skipShare = std::clamp(0.38 + 0.38 * bytesPerPixel, 0.3, 0.75);
  return static_cast<std::int32_t>(static_cast<double>(height) / (2.0 - skipShare));
}

std::optional<retinex::ZeroedBlock> DecodePlainJpeg(const PictureFile& file, std::int32_t width,
                                                    std::int32_t height, std::int32_t stride,
                                                    std::int32_t split, int orientation) {
  if (orientation < 1 || orientation > 8) return std::nullopt;
  // The turned picture's sides.
  const std::int32_t turnedWidth = SwapsSides(orientation) ? height : width;
  const std::int32_t turnedHeight = SwapsSides(orientation) ? width : height;
  if (width < 1 || height < 1 || stride < 3 * static_cast<std::int64_t>(turnedWidth)) return std::nullopt;
  if (split < 0) split = PlainJpegSplitRow(file, width, height);
  retinex::ZeroedBlock pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(turnedHeight));
  if (!Decode(file.Descriptor(), width, height, stride, pixels.data(), split, orientation)) return std::nullopt;
  return pixels;
}

}  // namespace loader
