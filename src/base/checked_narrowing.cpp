/*
 * Formats a double with 17 significant digits, enough to tell any two doubles apart.
 */
#include "base/checked_narrowing.h"

#include <cstdio>

namespace retinex {

std::string DescribeValue(double x) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

}  // namespace retinex
