#pragma once
#include <cstdint>

namespace platform {

// Milliseconds from a monotonic clock as an unsigned 32-bit count that wraps to 0 after 2^32 ms.
// Differences taken modulo 2^32 are true elapsed times across the wrap.
std::uint32_t GetTickCount();

// Replaces the clock behind GetTickCount (tests use it to place readings around the wrap);
// nullptr restores the monotonic clock. Not meant to be switched while another thread reads it.
using TickSource = std::uint32_t (*)();
void SetTickSource(TickSource source);

}  // namespace platform
