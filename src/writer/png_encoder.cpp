#include "writer/png_encoder.h"
#include "writer/png_row_filter.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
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
  std::uint32_t adler = 1;
  std::size_t rawBytes = 0;

  // Room for at least `wanted` more bytes after those written.
  void MakeRoom(std::size_t wanted) {
    if (capacity - size >= wanted) return;
    const std::size_t grownCapacity = std::max(size + wanted, capacity + capacity / 2);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[grownCapacity]);
    if (size > 0) std::memcpy(grown.get(), bytes.get(), size);
    bytes = std::move(grown);
    capacity = grownCapacity;
  }
};

// The most bytes deflate makes of `size` bytes, an empty stored block or the final one after them
// included: stored blocks of at most 65535 bytes with 5 bytes of header each, which a compressor
// falls back to when coding would make the data larger, and a little for block headers.
std::size_t DeflateBound(std::size_t size) { return size + 5 * (size / 16383 + 1) + 1024; }

// A thread's buffers, kept across the blocks it compresses.
struct Workspace {
  Bytes filtered, rgb, above;
  std::unique_ptr<isal_zstream> isal;
  Bytes isalLevelBuffer;
};

// Deflates a block's filtered bytes (raw deflate, no zlib header: the blocks are joined under one
// header written by the caller). A block that is not the last ends on a byte boundary, with an
// empty stored block; the last one ends the stream.
void DeflateWithZlib(const std::uint8_t* data, std::size_t size, bool last, int level,
                     int strategy, Block& out) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
    throw std::runtime_error("the PNG compressor could not start (zlib)");
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, deflateEnd);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);  // a block's size was checked against UINT32_MAX
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    out.MakeRoom(std::max<std::size_t>(4096, DeflateBound(stream.avail_in)));
    const std::size_t room = std::min<std::size_t>(out.capacity - out.size, UINT32_MAX);
    stream.next_out = out.bytes.get() + out.size;
    stream.avail_out = static_cast<uInt>(room);
    const int status = deflate(&stream, flush);
    out.size += room - stream.avail_out;
    if (status == Z_STREAM_ERROR) throw std::runtime_error("the PNG compressor failed (zlib)");
    if (last ? status == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out > 0) return;
  }
}

std::size_t IsalLevelBufferBytes(int level) {
  switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    case 3: return ISAL_DEF_LVL3_DEFAULT;
    default: return 0;
  }
}

void DeflateWithIsal(const std::uint8_t* data, std::size_t size, bool last, int level,
                     Workspace& work, Block& out) {
  if (!work.isal) work.isal = std::make_unique<isal_zstream>();
  isal_zstream& stream = *work.isal;
  isal_deflate_init(&stream);
  stream.level = static_cast<std::uint32_t>(level);  // checked to be 0..3 by the caller
  work.isalLevelBuffer.resize(IsalLevelBufferBytes(level));
  stream.level_buf = work.isalLevelBuffer.empty() ? nullptr : work.isalLevelBuffer.data();
  stream.level_buf_size = static_cast<std::uint32_t>(work.isalLevelBuffer.size());
  stream.gzip_flag = IGZIP_DEFLATE;
  stream.flush = last ? NO_FLUSH : SYNC_FLUSH;
  stream.end_of_stream = last ? 1 : 0;
  stream.next_in = const_cast<std::uint8_t*>(data);
  stream.avail_in = static_cast<std::uint32_t>(size);  // checked against UINT32_MAX by the caller
  for (;;) {
    out.MakeRoom(std::max<std::size_t>(4096, DeflateBound(stream.avail_in)));
    const std::size_t room = std::min<std::size_t>(out.capacity - out.size, UINT32_MAX);
    stream.next_out = out.bytes.get() + out.size;
    stream.avail_out = static_cast<std::uint32_t>(room);
    const int status = isal_deflate(&stream);
    out.size += room - stream.avail_out;
    if (status != COMP_OK) {
      throw std::runtime_error("the PNG compressor failed (ISA-L, error " + std::to_string(status) + ")");
    }
    // Done once the stream has ended, or (a sync flush) every byte is taken and the call left room
    // in the output, which it does only after writing the empty stored block.
    if (last ? stream.internal_state.state == ZSTATE_END
             : stream.avail_in == 0 && stream.avail_out > 0) {
      return;
    }
  }
}

}  // namespace

PngSettings PngSettingsForLevel(int level) {
  PngSettings settings;
  if (level < 0) return settings;
  settings.compressor = PngCompressor::Zlib;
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

  // Blocks of whole rows, at least blockBytes of filtered data each. A small picture is cut into
  // two blocks a core (of at least 128 KiB: smaller ones lose matches across their edges), so that
  // it is not compressed on one core alone.
  const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  std::size_t blockBytes = settings.blockBytes;
  if (settings.parallel && threads > 1) {
    const std::size_t share = filteredRow * static_cast<std::size_t>(height) / (2 * threads);
    blockBytes = std::min(blockBytes, std::max<std::size_t>(std::size_t{128} << 10, share));
  }
  const std::int32_t rowsPerBlock = static_cast<std::int32_t>(std::clamp<std::size_t>(
      (blockBytes + filteredRow - 1) / filteredRow, 1, static_cast<std::size_t>(height)));
  std::vector<Block> blocks;
  for (std::int32_t y = 0; y < height; y += rowsPerBlock) {
    Block& block = blocks.emplace_back();
    block.firstRow = y;
    block.rows = std::min(rowsPerBlock, height - y);
  }

  if (settings.compressor == PngCompressor::Isal ? settings.level < 0 || settings.level > 3
                                                  : settings.level < 0 || settings.level > 9) {
    throw std::invalid_argument("PNG compression level " + std::to_string(settings.level) +
                                " is out of range");
  }
  if (static_cast<std::size_t>(rowsPerBlock) * filteredRow > UINT32_MAX) {
    throw std::runtime_error("the picture's rows are too wide to write as PNG");
  }

  // Filters a block's rows into the workspace, then deflates them in one call.
  // The memory of blocks already written is handed back here and taken by the next block to be
  // compressed: a few blocks' worth in use whatever the picture's size, memory already touched
  // (first use of fresh pages costs more than the compression) and still in the cache.
  struct Spare {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };
  std::mutex sparesMutex;
  std::vector<Spare> spares;

  const auto compress = [&](Block& block, Workspace& work) {
    if (checkStop) checkStop();
    {
      const std::lock_guard<std::mutex> lock(sparesMutex);
      if (!spares.empty()) {
        block.bytes = std::move(spares.back().bytes);
        block.capacity = spares.back().capacity;
        spares.pop_back();
      }
    }
    block.rawBytes = static_cast<std::size_t>(block.rows) * filteredRow;
    work.filtered.resize(block.rawBytes);
    // The up filter reads the buffer's rows directly; the others work on red-green-blue copies.
    const bool up = settings.filter == PngFilter::Up;
    if (!up) {
      work.rgb.resize(rowBytes);
      work.above.assign(rowBytes, 0);
      if (block.firstRow > 0) {
        ToRgb(pixels + static_cast<std::size_t>(block.firstRow - 1) * stride, width, work.above.data());
      }
    }
    for (std::int32_t r = 0; r < block.rows; ++r) {
      const std::size_t y = static_cast<std::size_t>(block.firstRow + r);
      std::uint8_t* filtered = work.filtered.data() + static_cast<std::size_t>(r) * filteredRow;
      if (up) {
        FilterUpFromBgr(pixels + y * stride, y > 0 ? pixels + (y - 1) * stride : nullptr,
                        static_cast<std::size_t>(width), filtered);
      } else {
        ToRgb(pixels + y * stride, width, work.rgb.data());
        FilterRow(settings.filter, work.rgb.data(), work.above.data(), rowBytes, filtered);
        work.rgb.swap(work.above);
      }
    }
    block.adler = isal_adler32(1, work.filtered.data(), block.rawBytes);
    const bool last = block.firstRow + block.rows == height;
    if (settings.compressor == PngCompressor::Isal) {
      DeflateWithIsal(work.filtered.data(), block.rawBytes, last, settings.level, work, block);
    } else {
      DeflateWithZlib(work.filtered.data(), block.rawBytes, last, settings.level,
                      settings.strategy, block);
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
    std::uint32_t crc = crc32_gzip_refl(0, head.data() + 4, 4);
    if (size > 0) crc = crc32_gzip_refl(crc, data, size);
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
        const std::lock_guard<std::mutex> spareLock(sparesMutex);
        spares.push_back({std::move(block.bytes), block.capacity});
      }
      const std::size_t next = nextToEmit;
      lock.unlock();
      // A block finished while this thread was writing may have been left to it.
      if (stopped || next == blocks.size() || !compressed[next].load()) return;
    }
  };
  const auto compressAndEmit = [&](std::size_t i, Workspace& work) {
    try {
      compress(blocks[i], work);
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
    tbb::parallel_for(std::size_t{0}, std::min(threads, blocks.size()), [&](std::size_t) {
      Workspace work;
      for (std::size_t i = nextToCompress++; i < blocks.size() && !stopped; i = nextToCompress++) {
        compressAndEmit(i, work);
      }
    });
  } else {
    Workspace work;
    for (std::size_t i = 0; i < blocks.size(); ++i) compressAndEmit(i, work);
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
