// The rank rule by one sort per column: the values below shrink * a are a
// prefix of the sorted column, found by binary search. Every p-value is
// (B + 1 - below) / (B + 1) in doubles, as the R reference forms it.
#include "generators/ranks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/interrupts.h"
#include "common/unwind.h"

namespace {

/// The magnitude that ranks: NaN ranks below everything.
double magnitude(double x) {
  const double a = std::fabs(x);
  return std::isnan(a) ? -std::numeric_limits<double>::infinity() : a;
}

/// The number of the sorted values strictly below x.
R_xlen_t count_below(const std::vector<double>& sorted, double x) {
  return std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin();
}

}  // namespace

namespace tovl {

SEXP rank_pvalues(SEXP observed, SEXP null, double shrink) {
  if (TYPEOF(observed) != REALSXP || TYPEOF(null) != REALSXP) {
    throw std::invalid_argument("the statistics must be doubles");
  }
  const R_xlen_t k = Rf_xlength(observed);
  const R_xlen_t b = k == 0 ? 0 : Rf_xlength(null) / k;
  if (b * k != Rf_xlength(null)) {
    throw std::invalid_argument("the null matrix must have one column per "
                                "statistic");
  }
  Rcpp::Shield<SEXP> p_value(
      unwind_protect([&] { return Rf_allocVector(REALSXP, k); }));
  Rcpp::Shield<SEXP> minp(
      unwind_protect([&] { return Rf_allocVector(REALSXP, b + 1); }));
  const double* t = REAL(observed);
  const double* values = REAL(null);
  double* p = REAL(p_value);
  double* low = REAL(minp);
  std::fill(low, low + b + 1, std::numeric_limits<double>::infinity());
  // A double: B + 1 overflows a 32-bit integer at B = 2^31 - 1.
  const double n = double(b) + 1;
  std::vector<double> sorted(b);
  interrupt_poll poll;
  for (R_xlen_t g = 0; g < k; ++g) {
    const double* column = values + g * b;
    for (R_xlen_t i = 0; i < b; ++i) sorted[i] = magnitude(column[i]);
    std::sort(sorted.begin(), sorted.end());
    const double o = magnitude(t[g]);
    p[g] = (n - double(count_below(sorted, o * shrink))) / n;
    low[0] = std::min(low[0], p[g]);
    for (R_xlen_t i = 0; i < b; ++i) {
      const double x = magnitude(column[i]) * shrink;
      const R_xlen_t below = count_below(sorted, x) + (o < x ? 1 : 0);
      low[i + 1] = std::min(low[i + 1], (n - double(below)) / n);
    }
    if (poll.requested(std::uint64_t(b) * 20)) throw user_interrupt();
  }
  SEXP result = R_NilValue;
  unwind_protect([&] {
    result = Rcpp::List::create(Rcpp::Named("p_value") = p_value,
                                Rcpp::Named("minp") = minp);
    return R_NilValue;
  });
  return result;
}

}  // namespace tovl
