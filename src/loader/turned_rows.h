#pragma once
// Decoded rows placed turned a quarter, as an EXIF orientation of 5 to 8 asks: the picture's
// columns become the output's rows. Vector code chosen at run time for the processor.
#include <cstddef>
#include <cstdint>

namespace loader {

// Places `rows` rows of `width` pixels (3 bytes each; row r at band + r * bandStride) turned a
// quarter: pixel (x, r) goes to output row `columnsReversed ? width - 1 - x : x` (row i at
// out + i * stride), at pixel `rowsReversed ? firstColumn - r : firstColumn + r` of that row.
void PlaceQuarterTurned(const std::uint8_t* band, std::size_t bandStride, std::size_t rows,
                        std::size_t width, bool columnsReversed, bool rowsReversed,
                        std::size_t firstColumn, std::uint8_t* out, std::size_t stride);

}  // namespace loader
