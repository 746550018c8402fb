#pragma once
// The most memory one enhancement may take for its working arrays. A picture whose arrays would
// need more is refused with OutOfMemoryError before anything is allocated or written, instead of
// letting the system hand out memory it does not have (and end the program when it is touched).
#include <cstddef>

namespace retinex {

// Three quarters of the machine's physical memory (no limit where that cannot be read).
std::size_t DefaultWorkingMemoryLimit();

std::size_t WorkingMemoryLimit();
// 0 restores the default. Tests lower it to make "the arrays cannot be had" happen.
void SetWorkingMemoryLimit(std::size_t bytes);

}  // namespace retinex
