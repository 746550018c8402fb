#pragma once
// Large blocks start on a 2 MiB boundary, so that a system whose policy backs all anonymous memory
// with transparent huge pages can do so for every whole 2 MiB of them.
//
// The program does not ask for huge pages itself (no MADV_HUGEPAGE): on a virtual machine whose
// host takes back free guest memory (free page reporting), a 2 MiB page comes from memory the host
// has to supply again, page by page. Measured on such a machine, mapping 143 MB (the working
// memory of a 12-megapixel picture) took 370-470 ms in 2 MiB pages when the previous process had
// ended a few seconds before, and 18-23 ms right after one; in 4 KiB pages it took 36-47 ms either
// way. The first enhancement after a pause paid those 400 ms; huge pages saved 1-3 % of the
// enhancement's time otherwise.
#include <cstddef>

namespace retinex {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

}  // namespace retinex
