#pragma once
#include <stdexcept>
#include <string>

namespace retinex {

// A value that does not fit the type it is converted to (a 16-bit or 32-bit integer, or single
// precision). The message says which value, where.
class OverflowError : public std::overflow_error {
 public:
  explicit OverflowError(const std::string& message) : std::overflow_error(message) {}
};

// Working memory that could not be had. The message says for what and how much.
class OutOfMemoryError : public std::runtime_error {
 public:
  explicit OutOfMemoryError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace retinex
