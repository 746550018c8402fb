#pragma once
// The fast enhancement: the same bytes as the plain formulation (maxima, lookup tables, forward
// transform, multi-scale propagation, back transform), computed with vector kernels on every core.
// With two threads, blue and green are propagated side by side, one thread each, and red then with
// both; with any other count the channels go one after another, each with every thread.
//
// Working memory, beyond the picture's own buffer: two arrays of 4 bytes per pixel (the plane and
// the estimates of the channel being propagated, or the estimates of the two channels propagated
// side by side, which then make their plane rows from the picture's bytes in every sweep, as red
// does after them with its bytes in the array its estimates leave free), the
// finished bytes of all three channels (3 bytes per pixel, written into the buffer only at the
// end), and per thread a few rows in flight: 11 bytes per pixel and a little. Threads work for the
// call only inside it; it returns when everything is done. The memory is one block reserved from
// the process's budget, and kept for the next call when it ends (working_memory_limit.h).
//
// Errors are those of the plain formulation: OverflowError for a lookup table entry (a channel whose
// maximum is 1) and for the starting shift, both before any byte is written; OutOfMemoryError for
// the working memory (asked for after those two checks, where the plain formulation asks for its
// planes first); and OverflowError for a value the back transform cannot convert. After the last,
// the bytes before the failing one (pixel by pixel, blue before green before red) hold their new
// values and every later byte its old one, and the message is the plain one. (For pictures, whose
// plane values all lie in [0, 8], no value can fail: every estimate stays within (-2^38, 1].)
// A cancellation (enhancement_observer.h) raises CancelledError before the buffer is touched.
#include <cstddef>
#include <cstdint>

#include "retinex/back_transform_thresholds.h"
#include "retinex/enhancement_observer.h"
#include "retinex/enhancement_steps.h"

namespace retinex::fast {

// The number of threads the machine offers this process (its cores, within its CPU affinity).
int DefaultThreadCount();

// The threads worth using for a width x height picture: DefaultThreadCount, but one per 32768
// pixels at most (a small picture is done before more threads would have started working).
int ThreadCountFor(std::int32_t width, std::int32_t height);

// Enhances the buffer in place with up to `threads` threads (at least one). The work is cut into
// tasks that whichever of them is running takes, so a thread the system keeps waiting holds up
// little. `observer` (may be null) hears of the passes after every sweep, on the calling thread,
// and its token is checked there; the buffer is written only after the last check. (Two channels
// side by side are reported together after each sweep of the one on the calling thread; the other
// checks the token after each of its own sweeps.)
void Enhance(const PixelBuffer& buffer, std::int32_t Iteration, int threads,
             const EnhancementObserver* observer = nullptr);

// The two halves of the back transform: the bytes of one channel (the propagation's last sweep
// does this row by row; EstimatesToBytes does it for a whole plane), then the writing of all three.

// bytes[y * width + x] is the byte of estimates[y * pitch + x] for every pixel before the first
// whose value fails (in pixel order); `outcome` (its firstFailing width * height on entry)
// receives the pixel index and the value of that one, if any. Shares its work among the threads of
// the calling task arena.
void EstimatesToBytes(const float* estimates, std::int32_t width, std::int32_t height,
                      std::int32_t pitch, std::uint8_t* bytes, ChannelBytes& outcome);

// Writes the channels' bytes into the buffer up to the first failure in pixel order (blue before
// green before red), leaves every later byte as it is, and then raises the plain back transform's
// OverflowError for that value, if there is one.
void WriteBack(const PixelBuffer& buffer, const ChannelBytes (&channels)[3], int threads);

}  // namespace retinex::fast
