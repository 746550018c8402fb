#pragma once
// A PNG encoder for 24-bit pixels, written for speed: rows filtered and deflated in blocks on
// every core, the blocks joined into one zlib stream (each block ends on a byte boundary with an
// empty stored block, the checksums are combined), so the file is a single valid PNG that any
// decoder reads. The level and filter were chosen by measuring photographs and synthetic
// pictures (bench/writer_bench.cpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace writer {

enum class PngFilter { None, Sub, Up, Average, Paeth, Adaptive };

// The deflate implementation a block is compressed with: zlib, or Intel's ISA-L (igzip), whose
// fast levels are written in vector assembly.
enum class PngCompressor { Zlib, Isal };

// The default was measured (bench/writer_bench.cpp) on an enhanced 12 MP photograph and on
// synthetic pictures: rows filtered "up" and deflated by ISA-L at its level 1 takes 73 ms on the
// photograph (20.4 MB), against 190 ms (19.4 MB) for zlib's fastest setting that compresses (level
// 1 with run-length matching only) and 344 ms (22.4 MB) for zlib's level 1; drawings and gradients
// come out 15-20 times faster and smaller than with zlib. ISA-L's levels 2 and 3 are slower and
// no smaller on these pictures.
struct PngSettings {
  PngCompressor compressor = PngCompressor::Isal;
  int level = 1;                       // zlib level 0..9, ISA-L level 0..3
  int strategy = 0;                    // zlib strategy: 0 Z_DEFAULT_STRATEGY, 3 Z_RLE, ...
  PngFilter filter = PngFilter::Up;
  std::size_t blockBytes = 1 << 20;    // filtered bytes per block deflated on its own (at least)
  bool parallel = true;                // blocks on every core; false: one after the other
};

// The settings the writer uses for a --png-compression level: -1 the default above; 0 stored
// (no compression); 1..9 that zlib level with full matching, rows filtered "up" (1..5) or chosen
// row by row as libpng does (6..9).
PngSettings PngSettingsForLevel(int level);

// Encodes `height` rows of `width` pixels (3 bytes each, blue, green, red; row y at
// pixels + y * stride) and hands the file's bytes in order to `sink`, one call at a time but not
// always from the calling thread (compressed blocks are handed over by the encoder's threads as
// soon as they are ready, while later ones are still compressed). `stop`, when set, is asked
// between blocks; when it returns true encoding stops by throwing what `stop` throws (the caller's
// cancellation). Throws std::runtime_error when the compressor fails.
void EncodePng(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
               std::int32_t stride, const PngSettings& settings,
               const std::function<void(std::span<const std::byte>)>& sink,
               const std::function<void()>& checkStop = {});

}  // namespace writer
