// The rank rule by one sort per column. The magnitudes are sorted with
// their rows by a radix sort of their bit patterns (the order of
// non-negative doubles), and shrink * a grows with a, so one pass through
// the sorted column finds the values below each of them. Every p-value is
// (B + 1 - below) / (B + 1) in doubles, as the R reference forms it.
#include "pvalues/ranks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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

/// A key whose unsigned order is the order of magnitudes: -Inf first, then
/// the bit patterns of the non-negative doubles (0 and -0 alike).
std::uint64_t rank_key(double a) {
  if (a < 0) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  return bits + 1;
}

/// Sorts the rows 0..n) of `keys` by key, stably, eight bits at a time;
/// a byte that every key shares costs no pass. `rows` receives the order.
void radix_order(std::vector<std::uint64_t>& keys,
                 std::vector<std::uint32_t>& rows,
                 std::vector<std::uint64_t>& key_scratch,
                 std::vector<std::uint32_t>& row_scratch) {
  const std::size_t n = keys.size();
  for (std::size_t i = 0; i < n; ++i) rows[i] = std::uint32_t(i);
  std::uint64_t all_or = 0, all_and = ~std::uint64_t(0);
  for (std::uint64_t k : keys) {
    all_or |= k;
    all_and &= k;
  }
  for (int shift = 0; shift < 64; shift += 8) {
    if ((((all_or ^ all_and) >> shift) & 0xff) == 0) continue;
    std::size_t start[257] = {0};
    for (std::uint64_t k : keys) ++start[((k >> shift) & 0xff) + 1];
    for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t to = start[(keys[i] >> shift) & 0xff]++;
      key_scratch[to] = keys[i];
      row_scratch[to] = rows[i];
    }
    keys.swap(key_scratch);
    rows.swap(row_scratch);
  }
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
    throw std::invalid_argument(
        "the null matrix must have one column per statistic");
  }
  if (b > R_xlen_t(std::numeric_limits<std::uint32_t>::max())) {
    throw std::invalid_argument("more than 4294967295 null rows");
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
  std::vector<std::uint64_t> keys(b), key_scratch(b);
  std::vector<std::uint32_t> rows(b), row_scratch(b);
  std::vector<double> sorted(b);
  interrupt_poll poll;
  for (R_xlen_t g = 0; g < k; ++g) {
    const double* column = values + g * b;
    for (R_xlen_t i = 0; i < b; ++i) keys[i] = rank_key(magnitude(column[i]));
    radix_order(keys, rows, key_scratch, row_scratch);
    for (R_xlen_t i = 0; i < b; ++i) sorted[i] = magnitude(column[rows[i]]);
    const double o = magnitude(t[g]);
    const double o_shrunk = o * shrink;
    R_xlen_t below_observed = 0;
    while (below_observed < b && sorted[below_observed] < o_shrunk) {
      ++below_observed;
    }
    p[g] = (n - double(below_observed)) / n;
    low[0] = std::min(low[0], p[g]);
    R_xlen_t below = 0;
    for (R_xlen_t i = 0; i < b; ++i) {
      const double x = sorted[i] * shrink;
      while (below < b && sorted[below] < x) ++below;
      const double count = double(below) + (o < x ? 1 : 0);
      double& row_low = low[rows[i] + 1];
      row_low = std::min(row_low, (n - count) / n);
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
