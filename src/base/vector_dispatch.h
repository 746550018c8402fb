#pragma once
// Calls a function of vector code compiled by Highway's foreach_target on the target
// ChosenVectorTarget() names. Used in the HWY_ONCE part of such a file, in the namespace that
// holds the per-target namespaces: RETINEX_VECTOR_DISPATCH(Function)(arguments...).
#include "base/vector_target.h"

#include <hwy/detect_targets.h>

namespace retinex::vector_dispatch {

template <typename Function>
Function Choose(Function scalar, Function ssse3, Function sse4, Function avx2, Function avx3) {
  switch (ChosenVectorTarget()) {
    case VectorTarget::Avx3: return avx3;
    case VectorTarget::Avx2: return avx2;
    case VectorTarget::Sse4: return sse4;
    case VectorTarget::Ssse3: return ssse3;
    case VectorTarget::Scalar: break;
  }
  return scalar;
}

}  // namespace retinex::vector_dispatch

#if HWY_ARCH_X86_64
// Exactly the targets VectorTarget names must be compiled (the portable one is the compiler's
// baseline: Highway's scalar or its emulated 128-bit vectors): a Highway or a compiler setting
// that builds others stops the build here rather than leaving a build unused.
static_assert(HWY_TARGETS == (HWY_STATIC_TARGET | HWY_SSSE3 | HWY_SSE4 | HWY_AVX2 | HWY_AVX3) &&
                  (HWY_STATIC_TARGET == HWY_SCALAR || HWY_STATIC_TARGET == HWY_EMU128),
              "the vector targets compiled are not the ones VectorTarget names");
#define RETINEX_VECTOR_DISPATCH(FUNCTION)                                                   \
  ::retinex::vector_dispatch::Choose(&HWY_STATIC_DISPATCH(FUNCTION), &N_SSSE3::FUNCTION,    \
                                     &N_SSE4::FUNCTION, &N_AVX2::FUNCTION, &N_AVX3::FUNCTION)
#else
// Elsewhere the build for the compiler's own target is called.
#define RETINEX_VECTOR_DISPATCH(FUNCTION) (&HWY_STATIC_DISPATCH(FUNCTION))
#endif
