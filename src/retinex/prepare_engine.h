#pragma once
// The enhancement's one-time work, done ahead of time.
//
// The first enhancement in a process would otherwise pay for work every later one reuses: making
// the task arenas and starting the worker threads of the fast engine, choosing its vector kernels
// for the processor, and bringing its code into memory. (The back transform's tables are
// constants and cost nothing.) A program that wants its first enhancement to cost what the
// later ones do calls PrepareEngine once at start-up, before the clock of any enhancement starts;
// it may do so on a background thread while it goes on starting (the window does).
//
// It takes some milliseconds (most of them mapping the block below), enhances two pictures of its
// own (640x400 with every core, so that every path of the engine has run, and a small one with one
// thread), and keeps what later enhancements keep anyway: the task arenas, the worker threads, and
// one working block with its pages mapped (16 MiB, the working memory of a picture of about a
// megapixel), which the first enhancement takes instead of fresh memory (see
// working_memory_limit.h). Thread-safe: any
// number of calls from any threads do the work once, and the later calls wait for it. An
// enhancement that starts while it runs is correct, merely not yet faster. Errors are not
// expected; were one to occur (no memory), it is raised and the next call tries again.
#include <cstdint>

namespace retinex {

void PrepareEngine();

// Whether PrepareEngine is worth running before the first enhancement of a width x height picture
// with `Iteration` repetitions: yes for a picture whose working memory fits the block it keeps
// (about a megapixel), whose enhancement takes milliseconds and would carry the one-time work;
// no for a larger one, whose first enhancement was measured as fast without it (12 megapixels:
// the one-time work is well under 1 % of the enhancement), while the two pictures it enhances would
// take the processors from the reading of the picture for some 30 ms.
bool EngineWarmUpPays(std::int32_t width, std::int32_t height, std::int32_t Iteration);

// Readies the working memory of the fast enhancement of a width x height picture with `Iteration`
// repetitions: a block of the size that call will ask for, its pages mapped, kept for it. For a
// program that knows the size of its next picture before the picture is decoded (from its
// header): called on another thread meanwhile, it takes the mapping of fresh memory (for a
// 12-megapixel picture about 130 MB, a good part of a tenth of the enhancement) off the
// enhancement's clock. Does nothing for a block too large to be kept (working_memory_limit.h) or
// for a picture the enhancement would refuse; never throws (a failure only loses the head start).
// Thread-safe; a block readied and not used is kept like any other and given up on demand.
void PrepareWorkingMemory(std::int32_t width, std::int32_t height, std::int32_t Iteration);

}  // namespace retinex
