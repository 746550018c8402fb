// Frankle_Mccann_Retinex on deterministic pictures: the 597x388 size of the sample and a
// 4000x3000 photo, at 8 and 32 iterations. Reports milliseconds and megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <stdexcept>

#include "image/cimage.h"

namespace {

// A smooth, hazy gradient with noise: every channel spans a wide range, like a photo.
void FillPicture(retinex::Cimage& image) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> noise(-12, 12);
  const auto bytes = image.PixelBytes();
  for (std::int32_t y = 0; y < image.Height(); ++y) {
    for (std::int32_t x = 0; x < image.Width(); ++x) {
      const int base = 60 + (120 * x) / image.Width() + (60 * y) / image.Height();
      for (int c = 0; c < 3; ++c) {
        const int v = base + 10 * c + noise(random);
        bytes[static_cast<std::size_t>(y) * image.Stride() + 3 * x + c] =
            static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
}

void BM_FrankleMccannRetinex(benchmark::State& state) {
  const auto width = static_cast<std::int32_t>(state.range(0));
  const auto height = static_cast<std::int32_t>(state.range(1));
  const auto iterations = static_cast<std::int32_t>(state.range(2));
  retinex::Cimage original;
  retinex::Cimage work;
  if (!original.CreateNewImage(width, height) || !work.CreateNewImage(width, height)) {
    state.SkipWithError("the picture buffer could not be made");
    return;
  }
  FillPicture(original);
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(original.PixelBytes().begin(), original.PixelBytes().end(), work.PixelBytes().begin());
    state.ResumeTiming();
    benchmark::DoNotOptimize(work.Frankle_Mccann_Retinex(iterations));
  }
  const double pixels = static_cast<double>(width) * height;
  state.counters["MPix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_FrankleMccannRetinex)
    ->Name("FrankleMccannRetinex/597x388/8")->Args({597, 388, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrankleMccannRetinex)
    ->Name("FrankleMccannRetinex/597x388/32")->Args({597, 388, 32})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FrankleMccannRetinex)
    ->Name("FrankleMccannRetinex/4000x3000/8")->Args({4000, 3000, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FrankleMccannRetinex)
    ->Name("FrankleMccannRetinex/4000x3000/32")->Args({4000, 3000, 32})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
