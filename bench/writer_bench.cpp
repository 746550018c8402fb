// Writing enhanced pictures, and the tool as a whole: the PNG encoder's levels, filters and strategies on a photograph and
// on synthetic pictures (time and bytes side by side), and PNG, JPEG, BMP, TIFF writing of a
// 12-megapixel picture through the writer (temporary file, fsync, rename).
//
// The photograph is the sample picture scaled to 4000x3000 with fine grain added (a sensor's
// noise; a smooth upscale alone would compress like a drawing), then enhanced at 8 iterations, as
// the tool writes it. The synthetic pictures: a smooth gradient, and a flat drawing (few
// colours, large areas).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <tuple>
#include <vector>

#include "image/cimage.h"
#include "loader/picture_file.h"
#include "loader/plain_jpeg_decoder.h"
#include "writer/picture_writer.h"
#include "writer/png_encoder.h"

namespace {

constexpr std::int32_t kWidth = 4000, kHeight = 3000;

struct Picture {
  std::int32_t width = 0, height = 0, stride = 0;
  std::vector<std::uint8_t> bytes;  // blue, green, red rows, `stride` bytes each
};

Picture FromCimage(const retinex::Cimage& image) {
  Picture p{image.Width(), image.Height(), image.Stride(), {}};
  p.bytes.assign(image.Pointer(), image.Pointer() + static_cast<std::size_t>(p.stride) * p.height);
  return p;
}

Picture MakePhotograph() {
  QImage sample(QStringLiteral(RETINEX_SAMPLE_PICTURE));
  sample = sample.convertToFormat(QImage::Format_BGR888)
               .scaled(kWidth, kHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  retinex::Cimage image;
  if (sample.isNull() || !image.CreateNewImage(kWidth, kHeight)) return {};
  std::mt19937 random(7);
  std::normal_distribution<float> grain(0.0f, 2.5f);
  for (std::int32_t y = 0; y < kHeight; ++y) {
    const std::uint8_t* from = sample.constScanLine(y);
    std::uint8_t* to = image.Pointer() + static_cast<std::size_t>(y) * image.Stride();
    for (std::int32_t i = 0; i < 3 * kWidth; ++i) {
      const int v = from[i] + static_cast<int>(grain(random));
      to[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  image.Frankle_Mccann_Retinex(8);
  return FromCimage(image);
}

Picture MakeSynthetic(bool flat) {
  Picture p{kWidth, kHeight, (3 * kWidth + 3) / 4 * 4, {}};
  p.bytes.resize(static_cast<std::size_t>(p.stride) * kHeight);
  for (std::int32_t y = 0; y < kHeight; ++y) {
    for (std::int32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* px = p.bytes.data() + static_cast<std::size_t>(y) * p.stride + 3 * x;
      if (flat) {
        const int cell = (x / 250 + y / 200) % 5;
        px[0] = static_cast<std::uint8_t>(40 * cell);
        px[1] = static_cast<std::uint8_t>(255 - 30 * cell);
        px[2] = static_cast<std::uint8_t>(cell * cell * 9);
      } else {
        px[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
        px[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
        px[2] = static_cast<std::uint8_t>((x + y) * 255 / (kWidth + kHeight));
      }
    }
  }
  return p;
}

const Picture& PictureNamed(int which) {
  static const Picture photograph = MakePhotograph();
  static const Picture gradient = MakeSynthetic(false);
  static const Picture drawing = MakeSynthetic(true);
  return which == 0 ? photograph : which == 1 ? gradient : drawing;
}
const char* const kPictureNames[] = {"photograph", "gradient", "drawing"};
const char* const kFilterNames[] = {"none", "sub", "up", "average", "paeth", "adaptive"};
const char* const kStrategyNames[] = {"default", "filtered", "huffman", "rle"};

// The encoder alone, into memory: args picture, level, filter, strategy, parallel, compressor
// (0 zlib, 1 ISA-L; the strategy is zlib's only).
void BM_PngEncode(benchmark::State& state) {
  const Picture& picture = PictureNamed(static_cast<int>(state.range(0)));
  if (picture.bytes.empty()) {
    state.SkipWithError("the sample picture could not be read");
    return;
  }
  writer::PngSettings settings;
  settings.level = static_cast<int>(state.range(1));
  settings.filter = static_cast<writer::PngFilter>(state.range(2));
  settings.strategy = static_cast<int>(state.range(3));
  settings.parallel = state.range(4) != 0;
  settings.compressor = state.range(5) != 0 ? writer::PngCompressor::Isal : writer::PngCompressor::Zlib;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    writer::EncodePng(picture.bytes.data(), picture.width, picture.height, picture.stride, settings,
                      [&](std::span<const std::byte> data) { bytes += data.size(); });
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["ratio"] =
      static_cast<double>(bytes) / (3.0 * picture.width * picture.height);
  const bool isal = settings.compressor == writer::PngCompressor::Isal;
  state.SetLabel(std::string(kPictureNames[state.range(0)]) + (isal ? " ISA-L" : " zlib") +
                 " level " + std::to_string(settings.level) + " filter " +
                 kFilterNames[state.range(2)] + (isal ? "" : std::string(" ") + kStrategyNames[state.range(3)]) +
                 (settings.parallel ? " parallel" : " serial"));
}

void PngArguments(benchmark::internal::Benchmark* b) {
  for (int picture : {0, 1, 2}) {
    // ISA-L's levels, rows filtered "up" (the writer's default: level 1), serial and parallel.
    for (int level : {0, 1, 2, 3}) {
      for (int parallel : {0, 1}) b->Args({picture, level, 2, 0, parallel, 1});
    }
    // zlib's levels with the same filter, serial and parallel.
    for (int level : {0, 1, 2, 3, 6, 9}) {
      for (int parallel : {0, 1}) b->Args({picture, level, 2, 0, parallel, 0});
    }
    // Filters and strategies at level 1, parallel.
    for (int filter : {0, 1, 3, 4, 5}) b->Args({picture, 1, filter, 0, 1, 1});
    for (int filter : {0, 1, 3, 4, 5}) b->Args({picture, 1, filter, 0, 1, 0});
    for (int strategy : {Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE}) {
      for (int filter : {1, 2, 4}) b->Args({picture, 1, filter, strategy, 1, 0});
    }
    b->Args({picture, 6, 5, 0, 1, 0});  // close to libpng's (and Qt's) default: level 6, adaptive
  }
}
BENCHMARK(BM_PngEncode)->Apply(PngArguments)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole writer, into a file (temporary file, fsync, rename): the 12 MP photograph.
void BM_WritePicture(benchmark::State& state, writer::OutputFormat format, int pngCompression) {
  const Picture& picture = PictureNamed(0);
  if (picture.bytes.empty()) {
    state.SkipWithError("the sample picture could not be read");
    return;
  }
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("retinex-writer-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = folder / (std::string("out") + writer::ExtensionOf(format));
  writer::WriteOptions options;
  options.pngCompression = pngCompression;
  for (auto _ : state) {
    writer::WritePicture({picture.bytes.data(), picture.width, picture.height, picture.stride},
                         path, format, options);
  }
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove_all(folder);
}
BENCHMARK_CAPTURE(BM_WritePicture, png_default, writer::OutputFormat::Png, -1)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_WritePicture, png_level_9, writer::OutputFormat::Png, 9)
    ->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_WritePicture, jpeg_q95, writer::OutputFormat::Jpeg, -1)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_WritePicture, bmp, writer::OutputFormat::Bmp, -1)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_WritePicture, tiff, writer::OutputFormat::Tiff, -1)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// Qt's own PNG writer (libpng at its default level 6, adaptive filters), as the tool used before.
void BM_QtPngWriter(benchmark::State& state) {
  const Picture& picture = PictureNamed(0);
  const QImage image(picture.bytes.data(), picture.width, picture.height, picture.stride,
                     QImage::Format_BGR888);
  qint64 size = 0;
  for (auto _ : state) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    size = bytes.size();
  }
  state.counters["MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_QtPngWriter)->Unit(benchmark::kMillisecond)->Iterations(2);

// Reading a 12 MP JPEG photograph (quality 92, 4:2:0) into the loader's layout, as the tool reads
// it: args split (0 in one part, -1 in two parts where the decoder chooses) and EXIF orientation
// (1 as stored, 6 a quarter turn, as a portrait photograph from a phone is stored).
void BM_ReadJpeg(benchmark::State& state) {
  const Picture& photograph = PictureNamed(0);
  if (photograph.bytes.empty()) {
    state.SkipWithError("the sample picture could not be read");
    return;
  }
  const auto split = static_cast<std::int32_t>(state.range(0));
  const int orientation = static_cast<int>(state.range(1));
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("retinex-read-bench-" + std::to_string(::getpid()) + ".jpg");
  const QImage image(photograph.bytes.data(), photograph.width, photograph.height, photograph.stride,
                     QImage::Format_BGR888);
  if (!image.save(QString::fromStdString(path.string()), "jpeg", 92)) {
    state.SkipWithError("the photograph could not be written as JPEG");
    return;
  }
  {
    const loader::PictureFile file(path.string());
    const bool turned = orientation >= 5;
    const std::int32_t stride = (3 * (turned ? kHeight : kWidth) + 3) & ~3;
    for (auto _ : state) {
      auto pixels = loader::DecodePlainJpeg(file, kWidth, kHeight, stride, split, orientation);
      if (!pixels) {
        state.SkipWithError("the photograph did not decode");
        break;
      }
      benchmark::DoNotOptimize(pixels->data());
    }
    state.SetLabel(std::string(split == 0 ? "one part" : "two parts") +
                   (orientation == 1 ? ", as stored" : ", turned a quarter"));
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadJpeg)->Args({0, 1})->Args({-1, 1})->Args({0, 6})->Args({-1, 6})
    ->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// The whole tool, as a user runs it: one process for 12 MP JPEG photographs written as PNG at 8
// iterations. Counters: the process's wall time, the sum of the enhancement times it reported in
// --json, and their ratio (how close the whole run comes to the enhancement's own time); with
// several runs, the run of the median ratio (this machine's speed changes from run to run).
void BM_ToolJpegToPng(benchmark::State& state) {
  const int pictures = static_cast<int>(state.range(0));
  const int jobs = static_cast<int>(state.range(1));
  const Picture& photograph = PictureNamed(0);
  if (photograph.bytes.empty()) {
    state.SkipWithError("the sample picture could not be read");
    return;
  }
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                       ("retinex-tool-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "out");
  std::string command = std::string("'") + RETINEX_TOOL + "' --json -n 8 -j " + std::to_string(jobs) +
                        " -o '" + (folder / "out").string() + "'";
  for (int i = 0; i < pictures; ++i) {
    // Different pictures (shifted), so no two files are the same.
    const QImage image(photograph.bytes.data(), photograph.width, photograph.height,
                       photograph.stride, QImage::Format_BGR888);
    const std::string path = (folder / ("photo" + std::to_string(i) + ".jpg")).string();
    image.copy(i * 16, 0, photograph.width - i * 16, photograph.height)
        .save(QString::fromStdString(path), "jpeg", 92);
    command += " '" + path + "'";
  }
  const std::string results = (folder / "results.txt").string();
  command += " >'" + results + "'";
  double wall = 0, enhancement = 0;
  std::vector<std::pair<double, double>> runs;  // wall, enhancement
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) {
      state.SkipWithError("the tool failed");
      break;
    }
    enhancement = 0;
    std::ifstream lines(results);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("\"ms\":");
      if (at != std::string::npos) enhancement += std::stod(line.substr(at + 5)) / 1000.0;
    }
    state.SetIterationTime(wall);
    runs.emplace_back(wall, enhancement);
  }
  if (!runs.empty()) {
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
      return a.first / std::max(a.second, 1e-9) < b.first / std::max(b.second, 1e-9);
    });
    std::tie(wall, enhancement) = runs[runs.size() / 2];
  }
  state.counters["runs"] = static_cast<double>(runs.size());
  state.counters["wall_s"] = wall;
  state.counters["enhancement_s"] = enhancement;
  state.counters["wall_per_enhancement"] = enhancement > 0 ? wall / enhancement : 0;
  state.SetLabel(std::to_string(pictures) + " x 12 MP JPEG -> PNG, -j " + std::to_string(jobs));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ToolJpegToPng)->Args({1, 1})->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_ToolJpegToPng)->Args({8, 1})->Args({8, 2})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
