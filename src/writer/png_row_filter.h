#pragma once
// The PNG "up" filter, taken straight from the buffer's blue-green-red rows: each byte of the
// row in PNG's red-green-blue order minus the same byte of the row above. Vector code chosen at
// run time for the processor.
#include <cstddef>
#include <cstdint>

namespace writer {

// out[0] = 2 (the filter type), then 3 * width filtered bytes. `above` is null for the first row
// (a row of zeros).
void FilterUpFromBgr(const std::uint8_t* row, const std::uint8_t* above, std::size_t width,
                     std::uint8_t* out);

}  // namespace writer
