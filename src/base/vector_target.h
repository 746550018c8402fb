#pragma once
// The instruction set the vector code runs on, chosen once per process for this processor.
//
// The vector code is compiled once per instruction set by Highway's foreach_target; this picks
// which of those builds is called. Highway's own run-time dispatch lives in its shared library,
// whose loading alone measures the system timer for about 5 ms in every process; choosing here
// keeps that library out of the program (only Highway's headers are used).
#include <optional>

namespace retinex {

// Highway's x86-64 builds, worst to best (Scalar: the portable build, Highway's scalar or emulated
// vectors as the compiler allows); each runs on a processor with every feature that Highway
// compiles it for (and a system that saves the registers it uses).
enum class VectorTarget { Scalar, Ssse3, Sse4, Avx2, Avx3 };

// The best target this processor runs, or the one a test forced.
VectorTarget ChosenVectorTarget();

// Whether this processor (and system) runs `target`.
bool VectorTargetRuns(VectorTarget target);

// For tests: every call of the vector code runs on `target` (which must run here) until this is
// called with std::nullopt. Not for use while vector code runs on other threads.
void ForceVectorTargetForTest(std::optional<VectorTarget> target);

}  // namespace retinex
