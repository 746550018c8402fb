#include "base/vector_target.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <atomic>
#include <stdexcept>

namespace retinex {
namespace {

// -1: not forced; otherwise the forced target's value.
std::atomic<int> forced{-1};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Half-precision conversions (not every compiler's feature test names them): CPUID leaf 1, ECX
// bit 29. They use the AVX registers, whose saving by the system the AVX test covers.
bool HasF16c() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
#endif

VectorTarget Best() {
  for (VectorTarget target : {VectorTarget::Avx3, VectorTarget::Avx2, VectorTarget::Sse4,
                              VectorTarget::Ssse3}) {
    if (VectorTargetRuns(target)) return target;
  }
  return VectorTarget::Scalar;
}

}  // namespace

bool VectorTargetRuns(VectorTarget target) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // The features Highway compiles each target with. The compiler's feature test reports AVX and
  // AVX-512 only when the system also saves their registers (XGETBV).
  __builtin_cpu_init();
  const bool ssse3 = __builtin_cpu_supports("sse2") && __builtin_cpu_supports("ssse3");
  const bool sse4 = ssse3 && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
                    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("aes");
  const bool avx2 = sse4 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                    __builtin_cpu_supports("fma") && HasF16c();
  const bool avx3 = avx2 && __builtin_cpu_supports("avx512f") &&
                    __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                    __builtin_cpu_supports("avx512bw");
  switch (target) {
    case VectorTarget::Scalar: return true;
    case VectorTarget::Ssse3: return ssse3;
    case VectorTarget::Sse4: return sse4;
    case VectorTarget::Avx2: return avx2;
    case VectorTarget::Avx3: return avx3;
  }
  return false;
#else
  return target == VectorTarget::Scalar;
#endif
}

VectorTarget ChosenVectorTarget() {
  static const VectorTarget best = Best();
  const int forcedTarget = forced.load(std::memory_order_relaxed);
  return forcedTarget < 0 ? best : static_cast<VectorTarget>(forcedTarget);
}

void ForceVectorTargetForTest(std::optional<VectorTarget> target) {
  if (target && !VectorTargetRuns(*target)) {
    throw std::invalid_argument("this processor does not run the vector target asked for");
  }
  forced.store(target ? static_cast<int>(*target) : -1, std::memory_order_relaxed);
}

}  // namespace retinex
