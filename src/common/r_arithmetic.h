// Steps of R's own arithmetic, for compiled code whose bits must equal those
// of the R expressions it replaces: sums in long double from 0, and the
// quick look for values that may not be finite by which R sends a product
// to a long double sum instead of the BLAS.
#ifndef TOVL_COMMON_R_ARITHMETIC_H
#define TOVL_COMMON_R_ARITHMETIC_H

#include <R_ext/Arith.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

namespace tovl {

/// True when x[0..n) may hold a value that is not finite, by R's quick
/// look: finite pairwise sums (or a finite odd first value) say no.
inline bool may_be_non_finite(const double* x, std::size_t n) {
  if ((n & 1) != 0 && !std::isfinite(x[0])) return true;
  for (std::size_t i = n & 1; i < n; i += 2) {
    if (!std::isfinite(x[i] + x[i + 1])) return true;
  }
  return false;
}

/// R's sum of x[0..n): long double from 0, beyond the doubles infinite.
inline double r_sum(const double* x, std::size_t n) {
  long double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  if (s > DBL_MAX) return R_PosInf;
  if (s < -DBL_MAX) return R_NegInf;
  return double(s);
}

}  // namespace tovl

#endif
