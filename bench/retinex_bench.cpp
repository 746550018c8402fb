// Frankle_Mccann_Retinex, plain and fast engines side by side, on deterministic pictures: the
// 597x388 size of the sample and a 4000x3000 photo, at 8 and 32 iterations. Reports milliseconds,
// megapixels per second and the working memory of one call in bytes per pixel, and at the end the
// speed-up of the fast engine over the plain one for every size run with both. The FastObserved
// rows run the fast engine with an observer that takes every progress report and holds a token
// that is never cancelled; the end of the output gives their cost beside the unobserved rows.
//
// Working memory is measured, not computed: this program replaces the global operator new and
// delete with counting versions (support/counting_new.h: the sizes malloc really handed out), and
// a call's working memory is the peak of the bytes held during the call minus the bytes held when
// it started, so the picture's own buffers are not counted. Memory the threading runtime takes for
// its threads is not seen (stacks do not go through operator new).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "retinex/fast_enhancement.h"
#include "retinex/fast_row_kernels.h"
#include "support/counting_new.h"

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

void BM_FrankleMccannRetinex(benchmark::State& state, retinex::RetinexEngine engine,
                             bool observed, std::int32_t width, std::int32_t height,
                             std::int32_t iterations) {
  retinex::Cimage original;
  retinex::Cimage work;
  if (!original.CreateNewImage(width, height) || !work.CreateNewImage(width, height)) {
    state.SkipWithError("the picture buffer could not be made");
    return;
  }
  FillPicture(original);
  std::int64_t workingBytes = 0;
  retinex::CancellationToken neverCancelled;
  std::int64_t reports = 0;
  retinex::EnhancementObserver observer;
  observer.progress = [&reports](std::int64_t done, std::int64_t total) {
    benchmark::DoNotOptimize(reports += done <= total ? 1 : 0);
  };
  observer.cancel = &neverCancelled;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(original.PixelBytes().begin(), original.PixelBytes().end(), work.PixelBytes().begin());
    const counting_new::WorkingMemoryProbe probe;
    state.ResumeTiming();
    if (observed) {
      benchmark::DoNotOptimize(work.Frankle_Mccann_Retinex(iterations, engine, observer));
    } else {
      benchmark::DoNotOptimize(work.Frankle_Mccann_Retinex(iterations, engine));
    }
    workingBytes = std::max(workingBytes, probe.PeakBytes());
  }
  const double pixels = static_cast<double>(width) * height;
  state.counters["MPix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["work_B/px"] = static_cast<double>(workingBytes) / pixels;
}

void Register(const char* engineName, retinex::RetinexEngine engine, std::int32_t width,
              std::int32_t height, std::int32_t iterations, bool observed = false) {
  const std::string name = std::string(engineName) + "/" + std::to_string(width) + "x" +
                           std::to_string(height) + "/" + std::to_string(iterations);
  auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_FrankleMccannRetinex, engine, observed,
                                         width, height, iterations)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
  if (width > 1000) {
    if (engine == retinex::RetinexEngine::Plain) {
      b->Iterations(1);  // the plain engine on a large picture: one run of a quarter of a minute
    } else {
      b->MinTime(2.0);  // several runs of the fast one, so that one slow run counts little
    }
  }
}

// The console output, plus the plain-to-fast ratios once every benchmark has run.
class SideBySideReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      // "Engine/WxH/iterations/...": the ratio pairs the engines of one size and count.
      const auto first = name.find('/');
      const auto second = name.find('/', first + 1);
      const auto third = name.find('/', second + 1);
      times_[name.substr(first + 1, third - first - 1)][name.substr(0, first)] =
          run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, engines] : times_) {
      const auto plain = engines.find("Plain");
      const auto fast = engines.find("Fast");
      if (plain == engines.end() || fast == engines.end()) continue;
      std::printf("speed-up %-16s plain %10.2f ms  fast %8.2f ms  ratio %6.2fx\n", size.c_str(),
                  plain->second, fast->second, plain->second / fast->second);
    }
    for (const auto& [size, engines] : times_) {
      const auto fast = engines.find("Fast");
      const auto observed = engines.find("FastObserved");
      if (fast == engines.end() || observed == engines.end()) continue;
      std::printf("observer %-16s fast %8.2f ms  observed %8.2f ms  cost %+6.2f %%\n", size.c_str(),
                  fast->second, observed->second, 100.0 * (observed->second / fast->second - 1.0));
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  using retinex::RetinexEngine;
  for (auto [w, h] : {std::pair<int, int>{597, 388}, std::pair<int, int>{4000, 3000}}) {
    for (int iterations : {8, 32}) {
      Register("Plain", RetinexEngine::Plain, w, h, iterations);
      Register("Fast", RetinexEngine::Fast, w, h, iterations);
      if (iterations == 8) Register("FastObserved", RetinexEngine::Fast, w, h, iterations, true);
    }
  }
  benchmark::AddCustomContext("fast_kernels", retinex::fast::KernelTargetName());
  benchmark::AddCustomContext("fast_threads", std::to_string(retinex::fast::DefaultThreadCount()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySideReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
