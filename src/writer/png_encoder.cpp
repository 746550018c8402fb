#include "writer/png_encoder.h"
#include "writer/png_row_filter.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>


static_assert(Z_RLE == 3 && Z_DEFAULT_STRATEGY == 0, "the strategies PngSettings names by value");

namespace writer {
namespace {

using Bytes = std::vector<std::uint8_t>;

void PutU32(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 24));
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

int Absolute(int value) { return value < 0 ? -value : value; }

std::uint8_t PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = Absolute(p - a), pb = Absolute(p - b), pc = Absolute(p - c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  if (pb <= pc) return static_cast<std::uint8_t>(b);
  return static_cast<std::uint8_t>(c);
}

// One row turned from blue-green-red into red-green-blue.
void ToRgb(const std::uint8_t* bgr, std::size_t width, std::uint8_t* rgb) {
  for (std::size_t x = 0; x < width; ++x) {
    rgb[3 * x] = bgr[3 * x + 2];
    rgb[3 * x + 1] = bgr[3 * x + 1];
    rgb[3 * x + 2] = bgr[3 * x];
  }
}

// Filters one row (`row` and `above` in RGB, `above` zeros for the first row) into out: the filter
// type byte, then the filtered bytes.
void FilterRow(PngFilter filter, const std::uint8_t* row, const std::uint8_t* above,
               std::size_t bytes, std::uint8_t* out) {
  constexpr std::size_t bpp = 3;
  std::uint8_t* f = out + 1;
  switch (filter) {
    case PngFilter::None:
      out[0] = 0;
      std::memcpy(f, row, bytes);
      return;
    case PngFilter::Sub:
      out[0] = 1;
      for (std::size_t i = 0; i < bytes; ++i) {
        f[i] = static_cast<std::uint8_t>(row[i] - (i >= bpp ? row[i - bpp] : 0));
      }
      return;
    case PngFilter::Up:
      out[0] = 2;
      for (std::size_t i = 0; i < bytes; ++i) f[i] = static_cast<std::uint8_t>(row[i] - above[i]);
      return;
    case PngFilter::Average:
      out[0] = 3;
      for (std::size_t i = 0; i < bytes; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        f[i] = static_cast<std::uint8_t>(row[i] - ((left + above[i]) >> 1));
      }
      return;
    case PngFilter::Paeth:
      out[0] = 4;
      for (std::size_t i = 0; i < bytes; ++i) {
        const int left = i >= bpp ? row[i - bpp] : 0;
        const int corner = i >= bpp ? above[i - bpp] : 0;
        f[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(left, above[i], corner));
      }
      return;
    case PngFilter::Adaptive: {
      // libpng's heuristic: the filter whose bytes, read as signed, have the smallest sum.
      static thread_local Bytes trial;
      trial.resize(bytes + 1);
      std::uint64_t best = UINT64_MAX;
      for (PngFilter candidate : {PngFilter::None, PngFilter::Sub, PngFilter::Up,
                                  PngFilter::Average, PngFilter::Paeth}) {
        FilterRow(candidate, row, above, bytes, trial.data());
        std::uint64_t sum = 0;
        for (std::size_t i = 1; i <= bytes; ++i) sum += Absolute(static_cast<std::int8_t>(trial[i]));
        if (sum < best) {
          best = sum;
          std::memcpy(out, trial.data(), bytes + 1);
        }
      }
      return;
    }
  }
}

// One block's compressed bytes, in memory that is not cleared first (it is written over at once).
struct Block {
  std::int32_t firstRow = 0;
  std::int32_t rows = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::size_t capacity = 0;
  uLong adler = 1;
  std::size_t rawBytes = 0;

  void Reserve(std::size_t wanted) {
    if (wanted <= capacity) return;
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[wanted]);
    if (size > 0) std::memcpy(grown.get(), bytes.get(), size);
    bytes = std::move(grown);
    capacity = wanted;
  }
};

class Deflater {
 public:
  Deflater(int level, int strategy) {
    // Raw deflate (no zlib header): the blocks are joined under one header written by the caller.
    if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
      throw std::runtime_error("the PNG compressor could not start (zlib)");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The most bytes `size` input bytes can become, the block's final flush included.
  std::size_t Bound(std::size_t size) { return deflateBound(&stream_, static_cast<uLong>(size)) + 64; }

  // Compresses `size` bytes onto the block; `flush` is Z_NO_FLUSH, Z_SYNC_FLUSH (ends on a byte
  // boundary) or Z_FINISH.
  void Add(const std::uint8_t* data, std::size_t size, int flush, Block& out) {
    stream_.next_in = const_cast<Bytef*>(data);
    stream_.avail_in = static_cast<uInt>(size);
    for (;;) {
      if (out.capacity - out.size < 4096) out.Reserve(out.capacity + std::max(out.capacity / 2, Bound(size)));
      const std::size_t room = std::min<std::size_t>(out.capacity - out.size, UINT32_MAX);
      stream_.next_out = out.bytes.get() + out.size;
      stream_.avail_out = static_cast<uInt>(room);
      const int status = deflate(&stream_, flush);
      out.size += room - stream_.avail_out;
      if (status == Z_STREAM_ERROR) throw std::runtime_error("the PNG compressor failed (zlib)");
      if (flush == Z_FINISH ? status == Z_STREAM_END
                            : stream_.avail_in == 0 && stream_.avail_out > 0) {
        return;
      }
    }
  }

 private:
  z_stream stream_{};
};

}  // namespace

PngSettings PngSettingsForLevel(int level) {
  PngSettings settings;
  if (level < 0) return settings;
  settings.level = std::clamp(level, 0, 9);
  settings.strategy = Z_DEFAULT_STRATEGY;
  if (settings.level == 0) settings.filter = PngFilter::None;  // stored: filtering buys nothing
  else if (settings.level >= 6) settings.filter = PngFilter::Adaptive;
  return settings;
}

void EncodePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
               std::int32_t stride, const PngSettings& settings,
               const std::function<void(std::span<const std::byte>)>& sink,
               const std::function<void()>& checkStop) {
  if (pixels == nullptr || width < 1 || height < 1) {
    throw std::runtime_error("there is no picture to write");
  }
  const std::size_t rowBytes = 3 * static_cast<std::size_t>(width);
  const std::size_t filteredRow = rowBytes + 1;

  // Blocks of whole rows, at least blockBytes of filtered data each.
  const std::int32_t rowsPerBlock = static_cast<std::int32_t>(std::clamp<std::size_t>(
      (settings.blockBytes + filteredRow - 1) / filteredRow, 1, static_cast<std::size_t>(height)));
  std::vector<Block> blocks;
  for (std::int32_t y = 0; y < height; y += rowsPerBlock) {
    Block& block = blocks.emplace_back();
    block.firstRow = y;
    block.rows = std::min(rowsPerBlock, height - y);
  }

  const auto compress = [&](Block& block) {
    if (checkStop) checkStop();
    // The up filter reads the buffer's rows directly; the others work on red-green-blue copies.
    const bool up = settings.filter == PngFilter::Up;
    Bytes rgb(up ? 0 : rowBytes), above(up ? 0 : rowBytes, 0), filtered(filteredRow);
    if (!up && block.firstRow > 0) {
      ToRgb(pixels + static_cast<std::size_t>(block.firstRow - 1) * stride, width, above.data());
    }
    Deflater deflater(settings.level, settings.strategy);
    block.rawBytes = static_cast<std::size_t>(block.rows) * filteredRow;
    block.Reserve(deflater.Bound(block.rawBytes));
    const bool last = block.firstRow + block.rows == height;
    for (std::int32_t r = 0; r < block.rows; ++r) {
      const std::size_t y = static_cast<std::size_t>(block.firstRow + r);
      if (up) {
        FilterUpFromBgr(pixels + y * stride, y > 0 ? pixels + (y - 1) * stride : nullptr,
                        static_cast<std::size_t>(width), filtered.data());
      } else {
        ToRgb(pixels + y * stride, width, rgb.data());
        FilterRow(settings.filter, rgb.data(), above.data(), rowBytes, filtered.data());
      }
      block.adler = adler32_z(block.adler, filtered.data(), filteredRow);
      const bool end = r + 1 == block.rows;
      deflater.Add(filtered.data(), filteredRow,
                   end ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH, block);
      if (!up) rgb.swap(above);
    }
  };
  const auto emit = [&](const std::uint8_t* data, std::size_t size) {
    sink(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size));
  };
  // A chunk written in three pieces (length and type, data, CRC), its data not copied.
  const auto chunk = [&](const char type[4], const std::uint8_t* data, std::size_t size) {
    Bytes head;
    PutU32(head, static_cast<std::uint32_t>(size));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32_z(crc32(0L, Z_NULL, 0), head.data() + 4, 4);
    if (size > 0) crc = crc32_z(crc, data, size);
    emit(head.data(), head.size());
    if (size > 0) emit(data, size);
    Bytes tail;
    PutU32(tail, static_cast<std::uint32_t>(crc));
    emit(tail.data(), tail.size());
  };
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  emit(signature, sizeof signature);
  Bytes header;
  PutU32(header, static_cast<std::uint32_t>(width));
  PutU32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, truecolour, deflate, filters, no interlace
  chunk("IHDR", header.data(), header.size());
  // The zlib stream, split over IDAT chunks as decoders allow: its two-byte header (for the
  // level), one chunk per block in order, and the checksum of all the blocks, combined.
  const std::uint8_t levelFlag =
      settings.level <= 1 ? 0 : settings.level <= 5 ? 1 : settings.level == 6 ? 2 : 3;
  std::uint16_t zlibHeader = static_cast<std::uint16_t>(0x78 << 8 | levelFlag << 6);
  zlibHeader = static_cast<std::uint16_t>(zlibHeader + (31 - zlibHeader % 31) % 31);
  const std::uint8_t zlibHead[] = {static_cast<std::uint8_t>(zlibHeader >> 8),
                                   static_cast<std::uint8_t>(zlibHeader)};
  chunk("IDAT", zlibHead, sizeof zlibHead);

  // Each block is written out as soon as it and every block before it are compressed, by the
  // thread that finished the last of them, while the other blocks are still being compressed:
  // the writing (and the system's flushing to the disk behind it) overlaps the compression.
  uLong adler = adler32(0L, Z_NULL, 0);
  std::mutex emitting;
  std::size_t nextToEmit = 0;  // guarded by `emitting`
  std::atomic<bool> stopped{false};  // a block failed to compress or to be written
  const std::unique_ptr<std::atomic<bool>[]> compressed(new std::atomic<bool>[blocks.size()]);
  for (std::size_t i = 0; i < blocks.size(); ++i) compressed[i] = false;
  // Writes the blocks that are ready, in order. A thread that finds another one writing leaves
  // its block to that one (which looks again after it lets go) and goes on compressing.
  const auto emitReady = [&](bool wait) {
    for (;;) {
      std::unique_lock<std::mutex> lock(emitting, std::defer_lock);
      if (wait) {
        lock.lock();
      } else if (!lock.try_lock()) {
        return;
      }
      while (!stopped && nextToEmit < blocks.size() && compressed[nextToEmit].load()) {
        Block& block = blocks[nextToEmit];
        ++nextToEmit;
        adler = adler32_combine(adler, block.adler, static_cast<z_off_t>(block.rawBytes));
        try {
          chunk("IDAT", block.bytes.get(), block.size);
        } catch (...) {
          stopped = true;  // nothing more is written after a failed write
          throw;
        }
        block.bytes.reset();
      }
      const std::size_t next = nextToEmit;
      lock.unlock();
      // A block finished while this thread was writing may have been left to it.
      if (stopped || next == blocks.size() || !compressed[next].load()) return;
    }
  };
  const auto compressAndEmit = [&](std::size_t i) {
    try {
      compress(blocks[i]);
    } catch (...) {
      stopped = true;  // the other threads stop at their next block
      throw;
    }
    compressed[i] = true;
    emitReady(false);
  };
  if (settings.parallel && blocks.size() > 1) {
    // Every thread takes the next block in order, so the blocks finish (and are written) roughly
    // in order too, rather than a half of the picture waiting for the other.
    std::atomic<std::size_t> nextToCompress{0};
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    tbb::parallel_for(std::size_t{0}, std::min(threads, blocks.size()), [&](std::size_t) {
      for (std::size_t i = nextToCompress++; i < blocks.size() && !stopped; i = nextToCompress++) {
        compressAndEmit(i);
      }
    });
  } else {
    for (std::size_t i = 0; i < blocks.size(); ++i) compressAndEmit(i);
  }
  emitReady(true);
  if (nextToEmit != blocks.size()) throw std::logic_error("PNG encoder: a compressed block was not written");
  if (checkStop) checkStop();
  Bytes checksum;
  PutU32(checksum, static_cast<std::uint32_t>(adler));
  chunk("IDAT", checksum.data(), checksum.size());
  chunk("IEND", nullptr, 0);
}

}  // namespace writer
