#include "loader/plain_jpeg_decoder.h"

#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <new>

#include <jpeglib.h>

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

// The decoding itself. Only plain C objects live here, as longjmp requires; the output block is
// the caller's. True when every row decoded without a warning.
bool Decode(int fd, std::int32_t width, std::int32_t height, std::int32_t stride, std::uint8_t* out) {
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
  volatile bool complete = false;
  if (setjmp(error.back) == 0) {
    jpeg_create_decompress(&info);
    created = true;
    source->manager.init_source = InitSource;
    source->manager.fill_input_buffer = FillInput;
    source->manager.skip_input_data = SkipInput;
    source->manager.resync_to_restart = jpeg_resync_to_restart;
    source->manager.term_source = TermSource;
    source->manager.next_input_byte = nullptr;
    source->manager.bytes_in_buffer = 0;
    source->fd = fd;
    source->offset = 0;
    source->failed = false;
    info.src = &source->manager;
    jpeg_read_header(&info, TRUE);
    const bool plainColours = (info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
                              (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1);
    if (plainColours && info.data_precision == 8 && info.image_width == static_cast<JDIMENSION>(width) &&
        info.image_height == static_cast<JDIMENSION>(height) && error.manager.num_warnings == 0) {
      info.out_color_space = JCS_EXT_BGR;
      info.dct_method = JDCT_ISLOW;
      info.do_fancy_upsampling = TRUE;
      jpeg_start_decompress(&info);
      if (info.output_width == static_cast<JDIMENSION>(width) &&
          info.output_height == static_cast<JDIMENSION>(height) && info.output_components == 3) {
        while (info.output_scanline < info.output_height) {
          JSAMPROW row = out + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(stride);
          if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
        }
        if (info.output_scanline == info.output_height) {
          jpeg_finish_decompress(&info);
          complete = error.manager.num_warnings == 0 && !source->failed;
        }
      }
    }
  }
  if (created) jpeg_destroy_decompress(&info);
  delete source;
  return complete;
}

}  // namespace

std::optional<retinex::ZeroedBlock> DecodePlainJpeg(const PictureFile& file, std::int32_t width,
                                                    std::int32_t height, std::int32_t stride) {
  if (width < 1 || height < 1 || stride < 3 * static_cast<std::int64_t>(width)) return std::nullopt;
  retinex::ZeroedBlock pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  if (!Decode(file.Descriptor(), width, height, stride, pixels.data())) return std::nullopt;
  return pixels;
}

}  // namespace loader
