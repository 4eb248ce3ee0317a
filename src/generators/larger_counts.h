// Counting, for every value of a sample, how many others have a strictly
// larger magnitude: by one sort instead of comparing every pair. Plain C++
// on caller-owned buffers, so it allocates nothing and throws nothing.
#ifndef TOVL_GENERATORS_LARGER_COUNTS_H
#define TOVL_GENERATORS_LARGER_COUNTS_H

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tovl {

/// counts[i] = the number of l with |values[l]| > |values[i]| (0 for a NaN
/// value, which no comparison favours); `sorted` is scratch of n doubles.
inline void count_larger_magnitudes(const double* values, std::uint32_t n,
                                    double* sorted, std::uint32_t* counts) {
  // NaN stays out of the sort: it is never larger than anything, and sorting
  // it would break the strict weak order that std::sort needs.
  std::uint32_t m = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double a = std::fabs(values[i]);
    if (!std::isnan(a)) sorted[m++] = a;
  }
  std::sort(sorted, sorted + m);
  for (std::uint32_t i = 0; i < n; ++i) {
    const double a = std::fabs(values[i]);
    // A value never exceeds itself, so l = i needs no exclusion.
    counts[i] = std::isnan(a)
                    ? 0
                    : m - static_cast<std::uint32_t>(
                              std::upper_bound(sorted, sorted + m, a) - sorted);
  }
}

}  // namespace tovl

#endif
