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
// its threads is not seen (stacks do not go through operator new). The fast engine keeps its block
// for the next call, so its working memory is measured on an untimed call made with none kept.
//
// The FastNoKeptBlock rows release the block the engine keeps before every call, which shows
// what keeping it saves (each call then gets its memory from the allocator anew, as before blocks
// were kept). The FreshProcess rows time the first enhancement of a new process (see BM_FreshProcess), with
// and without PrepareEngine before it; the end of the output sets them beside the warm row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "retinex/enhancement_observer.h"
#include "retinex/fast_enhancement.h"
#include "retinex/fast_row_kernels.h"
#include "retinex/prepare_engine.h"
#include "retinex/working_memory_limit.h"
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

// How a row runs the engine: plainly, with an observer, or with the kept working block released
// before every call.
enum class Variant { Plainly, Observed, NoKeptBlock };

void BM_FrankleMccannRetinex(benchmark::State& state, retinex::RetinexEngine engine,
                             Variant variant, std::int32_t width, std::int32_t height,
                             std::int32_t iterations) {
  const bool observed = variant == Variant::Observed;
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
  if (engine == retinex::RetinexEngine::Fast) {
    // The fast engine keeps its block for the next call; measure a call that has to make one, as
    // the first of a process does, before the timed calls (which then find it kept).
    std::copy(original.PixelBytes().begin(), original.PixelBytes().end(), work.PixelBytes().begin());
    retinex::ReleaseCachedWorkingMemory();
    const counting_new::WorkingMemoryProbe probe;
    work.Frankle_Mccann_Retinex(iterations, engine);
    workingBytes = probe.PeakBytes();
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(original.PixelBytes().begin(), original.PixelBytes().end(), work.PixelBytes().begin());
    if (variant == Variant::NoKeptBlock) retinex::ReleaseCachedWorkingMemory();
    const counting_new::WorkingMemoryProbe probe;
    state.ResumeTiming();
    if (observed) {
      benchmark::DoNotOptimize(work.Frankle_Mccann_Retinex(iterations, engine, observer));
    } else {
      benchmark::DoNotOptimize(work.Frankle_Mccann_Retinex(iterations, engine));
    }
    if (engine == retinex::RetinexEngine::Plain) workingBytes = std::max(workingBytes, probe.PeakBytes());
  }
  const double pixels = static_cast<double>(width) * height;
  state.counters["MPix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["work_B/px"] = static_cast<double>(workingBytes) / pixels;
}

// --- The first enhancement of a fresh process ----------------------------------------------------
// Each iteration starts this program again with --fresh-process-call=W,H,N[,prepare]: the child
// makes the same picture, calls PrepareEngine (when asked) as a program does at start-up, and
// times its one fast enhancement, which it prints in milliseconds. The row's time is that figure
// (manual time), so process start and picture making are not in it; call_cpu_ms is the CPU time
// the child's threads spent in the call (the warm rows' CPU column is the same measure).

int FreshProcessCall(const char* spec) {
  int width = 0, height = 0, iterations = 0;
  char prepare[16] = "";
  if (std::sscanf(spec, "%d,%d,%d,%15s", &width, &height, &iterations, prepare) < 3) return 2;
  retinex::Cimage image;
  if (!image.CreateNewImage(width, height)) return 1;
  FillPicture(image);
  if (std::strcmp(prepare, "prepare") == 0) retinex::PrepareEngine();
  timespec cpuStart{}, cpuEnd{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
  const auto start = std::chrono::steady_clock::now();
  image.Frankle_Mccann_Retinex(iterations);
  const auto end = std::chrono::steady_clock::now();
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
  const double cpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) * 1e3 +
                     static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e6;
  std::printf("%.6f %.6f\n", std::chrono::duration<double, std::milli>(end - start).count(), cpu);
  return 0;
}

void BM_FreshProcess(benchmark::State& state, std::int32_t width, std::int32_t height,
                     std::int32_t iterations, bool prepare) {
  const std::string command = "'" + std::filesystem::read_symlink("/proc/self/exe").string() +
                              "' --fresh-process-call=" + std::to_string(width) + "," +
                              std::to_string(height) + "," + std::to_string(iterations) +
                              (prepare ? ",prepare" : "");
  double cpuTotal = 0;
  for (auto _ : state) {
    FILE* child = ::popen(command.c_str(), "r");
    double ms = -1, cpu = -1;
    if (child == nullptr || std::fscanf(child, "%lf %lf", &ms, &cpu) != 2 || ::pclose(child) != 0 ||
        ms < 0) {
      state.SkipWithError("the child process failed");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    cpuTotal += cpu;
  }
  // The child's CPU time in the call, all its threads: less disturbed by other load than the time.
  state.counters["call_cpu_ms"] = benchmark::Counter(cpuTotal, benchmark::Counter::kAvgIterations);
}

void RegisterFreshProcess(const char* name, std::int32_t width, std::int32_t height,
                          std::int32_t iterations, bool prepare) {
  const std::string full = std::string(name) + "/" + std::to_string(width) + "x" +
                           std::to_string(height) + "/" + std::to_string(iterations);
  benchmark::RegisterBenchmark(full.c_str(), BM_FreshProcess, width, height, iterations, prepare)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(15);
}

void Register(const char* engineName, retinex::RetinexEngine engine, std::int32_t width,
              std::int32_t height, std::int32_t iterations, Variant variant = Variant::Plainly) {
  const std::string name = std::string(engineName) + "/" + std::to_string(width) + "x" +
                           std::to_string(height) + "/" + std::to_string(iterations);
  auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_FrankleMccannRetinex, engine, variant,
                                         width, height, iterations)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime()
                ->MeasureProcessCPUTime();
  if (width > 1000) {
    if (engine == retinex::RetinexEngine::Plain) {
      b->Iterations(1);  // the plain engine on a large picture: one run of a quarter of a minute
    } else {
      b->MinTime(2.0);  // several runs of the fast one, so that one slow run counts little
    }
  }
}

// The console output, plus the plain-to-fast ratios once every benchmark has run, the cold rows
// beside the warm one and the observer's cost. Each figure is given in elapsed time and in CPU
// time (all threads of the process), which other load on the machine disturbs less.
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
      const auto callCpu = run.counters.find("call_cpu_ms");
      Runs& runsOf = times_[name.substr(first + 1, third - first - 1)][name.substr(0, first)];
      runsOf.real.push_back(run.GetAdjustedRealTime());
      runsOf.cpu.push_back(callCpu != run.counters.end() ? callCpu->second.value
                                                         : run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // With --benchmark_repetitions, the median of the repetitions stands for each row.
    const auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    struct Figure {
      double real, cpu;
    };
    std::map<std::string, std::map<std::string, Figure>> times;
    for (const auto& [size, engines] : times_) {
      for (const auto& [engine, runs] : engines) times[size][engine] = {median(runs.real), median(runs.cpu)};
    }
    for (const auto& [size, engines] : times) {
      const auto plain = engines.find("Plain");
      const auto fast = engines.find("Fast");
      if (plain == engines.end() || fast == engines.end()) continue;
      std::printf("speed-up %-16s plain %10.2f ms  fast %8.2f ms  ratio %6.2fx\n", size.c_str(),
                  plain->second.real, fast->second.real, plain->second.real / fast->second.real);
    }
    for (const auto& [size, engines] : times) {
      const auto fast = engines.find("Fast");
      if (fast == engines.end()) continue;
      for (const char* fresh : {"FreshProcess", "FreshProcessUnprepared"}) {
        const auto cold = engines.find(fresh);
        if (cold == engines.end()) continue;
        std::printf("cold     %-16s %-22s %8.2f ms (cpu %8.2f)  warm %8.2f ms (cpu %8.2f)  "
                    "ratio %5.2f (cpu %5.2f)\n",
                    size.c_str(), fresh, cold->second.real, cold->second.cpu, fast->second.real,
                    fast->second.cpu, cold->second.real / fast->second.real,
                    cold->second.cpu / fast->second.cpu);
      }
    }
    for (const auto& [size, engines] : times) {
      const auto fast = engines.find("Fast");
      const auto fresh = engines.find("FastNoKeptBlock");
      const auto plain = engines.find("Plain");
      if (fast == engines.end() || fresh == engines.end()) continue;
      std::printf("kept     %-16s kept block %8.2f ms (cpu %8.2f)  released each call %8.2f ms (cpu %8.2f)  "
                  "gain %5.2fx (cpu %5.2fx)",
                  size.c_str(), fast->second.real, fast->second.cpu, fresh->second.real,
                  fresh->second.cpu, fresh->second.real / fast->second.real,
                  fresh->second.cpu / fast->second.cpu);
      if (plain != engines.end()) {
        std::printf("  vs plain %6.2fx and %6.2fx", plain->second.real / fast->second.real,
                    plain->second.real / fresh->second.real);
      }
      std::printf("\n");
    }
    for (const auto& [size, engines] : times) {
      const auto fast = engines.find("Fast");
      const auto observed = engines.find("FastObserved");
      if (fast == engines.end() || observed == engines.end()) continue;
      std::printf("observer %-16s fast %8.2f ms (cpu %8.2f)  observed %8.2f ms (cpu %8.2f)  "
                  "cost %+6.2f %% (cpu %+6.2f %%)\n",
                  size.c_str(), fast->second.real, fast->second.cpu, observed->second.real,
                  observed->second.cpu, 100.0 * (observed->second.real / fast->second.real - 1.0),
                  100.0 * (observed->second.cpu / fast->second.cpu - 1.0));
    }
  }

 private:
  struct Runs {
    std::vector<double> real, cpu;
  };
  std::map<std::string, std::map<std::string, Runs>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  using retinex::RetinexEngine;
  constexpr std::string_view kFreshCall = "--fresh-process-call=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kFreshCall)) {
    return FreshProcessCall(argv[1] + kFreshCall.size());
  }
  for (auto [w, h] : {std::pair<int, int>{597, 388}, std::pair<int, int>{4000, 3000}}) {
    for (int iterations : {8, 32}) {
      Register("Plain", RetinexEngine::Plain, w, h, iterations);
      Register("Fast", RetinexEngine::Fast, w, h, iterations);
      if (iterations == 8) {
        Register("FastObserved", RetinexEngine::Fast, w, h, iterations, Variant::Observed);
        Register("FastNoKeptBlock", RetinexEngine::Fast, w, h, iterations, Variant::NoKeptBlock);
      }
      if (iterations == 8 && w < 1000) {
        RegisterFreshProcess("FreshProcess", w, h, iterations, true);
        RegisterFreshProcess("FreshProcessUnprepared", w, h, iterations, false);
      }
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
