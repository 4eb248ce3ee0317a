// Counting, for every value of a sample, how many values have a larger (or
// an at least as large) magnitude: by one sort instead of comparing every
// pair. Plain C++ on caller-owned buffers: it allocates and throws nothing.
#ifndef TOVL_COMMON_COUNTS_H
#define TOVL_COMMON_COUNTS_H

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tovl {

/// Counts and positions, 64-bit so that no sample size wraps.
using count_t = std::int64_t;

/// sorted[0..m) = the non-NaN magnitudes of values[i * stride], i < n,
/// ascending; returns m. NaN stays out: it is never larger than anything,
/// and sorting it would break the strict weak order std::sort needs. |v|
/// and the engines' abss(v) compare alike (-0 equals 0), so fabs serves both.
inline count_t sorted_magnitudes(const double* values, count_t n,
                                 count_t stride, double* sorted) {
  count_t m = 0;
  for (count_t i = 0; i < n; ++i) {
    const double a = std::fabs(values[i * stride]);
    if (!std::isnan(a)) sorted[m++] = a;
  }
  std::sort(sorted, sorted + m);
  return m;
}

/// The number of the m sorted magnitudes strictly larger than a.
inline count_t count_larger(const double* sorted, count_t m, double a) {
  return m - (std::upper_bound(sorted, sorted + m, a) - sorted);
}

/// The number of the m sorted magnitudes at least as large as a.
inline count_t count_at_least(const double* sorted, count_t m, double a) {
  return m - (std::lower_bound(sorted, sorted + m, a) - sorted);
}

/// For every i < n, report(i, the number of l with |values[l]| >
/// |values[i]|), 0 for a NaN value, which no comparison favours; `sorted`
/// is scratch of n doubles.
template <class Report>
void count_larger_magnitudes(const double* values, count_t n, double* sorted,
                             Report&& report) {
  const count_t m = sorted_magnitudes(values, n, 1, sorted);
  for (count_t i = 0; i < n; ++i) {
    const double a = std::fabs(values[i]);
    // A value never exceeds itself, so l = i needs no exclusion.
    report(i, std::isnan(a) ? 0 : count_larger(sorted, m, a));
  }
}

}  // namespace tovl

#endif
