// The power-sum statistics every routine computes: what a power code means,
// the maximum scans and the sums of powers. The routines differ at the
// edges (start of the maximum, grouping of the sums), and each variant says
// which routine needs it and why; a new kind of statistic starts here.
#ifndef TOVL_COMMON_POWER_STATISTICS_H
#define TOVL_COMMON_POWER_STATISTICS_H

#include <cmath>
#include <cstdint>
#include <limits>

extern "C" {
/// Magnitude of v: -v when v < 0, else v itself (-0 and NaN unchanged). The
/// engines' at-least-as-extreme comparisons use it; exported under this name.
double abss(double v);
}

namespace tovl {

/// True when a power code selects the largest magnitude: 0 or -0 (NaN, which
/// compares unequal to everything, selects the sum of powers).
inline bool is_maximum_code(double g) { return g == 0.0; }

/// One term of a sum of powers: the standard library's pow on the signed
/// value, no magnitude taken. pow(v, 1) is v itself, bit for bit (NaN, -0,
/// infinities and subnormals included), so the costly call is skipped then;
/// for other codes pow stays, as v * v differs from pow(v, 2) in the last
/// bit for some v.
inline double power_term(double v, double g) {
  return g == 1.0 ? v : std::pow(v, g);
}

/// Largest |v_e| by an ascending scan from -Inf that only a strictly larger
/// magnitude replaces (NaN passed over, all NaN gives -Inf). The matrix
/// routines start from -Inf: their maximum is Armadillo's max of abs().
inline double max_magnitude_from_lowest(const double* v, std::uint64_t n) {
  double held = -std::numeric_limits<double>::infinity();
  for (std::uint64_t e = 0; e < n; ++e) {
    const double a = std::fabs(v[e]);
    if (a > held) held = a;
  }
  return held;
}

/// Largest abss(score(c)) by an ascending scan from 0.0 that only a strictly
/// larger magnitude replaces. The engines start from 0.0, so no scores or
/// all NaN give 0.
template <class Score>
double max_magnitude_from_zero(Score score, std::int64_t m) {
  double held = 0.0;
  for (std::int64_t c = 0; c < m; ++c) {
    const double magnitude = abss(score(c));
    if (magnitude > held) held = magnitude;
  }
  return held;
}

/// Sum of pow(v_e, g) by two running totals, even and odd positions, added
/// at the end. The matrix routines sum this way: the grouping fixes the last
/// bits of their results.
inline double pow_sum_two_accumulators(const double* v, std::uint64_t n,
                                       double g) {
  double even = 0.0, odd = 0.0;
  std::uint64_t e = 0;
  for (; e + 1 < n; e += 2) {
    even += power_term(v[e], g);
    odd += power_term(v[e + 1], g);
  }
  if (e < n) even += power_term(v[e], g);
  return even + odd;
}

/// The largest power that whole_power_sums forms by products.
constexpr int max_product_power = 64;

/// True when g is a whole power that whole_power_sums forms by products.
inline bool is_product_power(double g) {
  return g >= 1.0 && g <= max_product_power && g == std::floor(g);
}

/// Sums of v_e^g for the whole powers g of `ascending` (each a product
/// power), v_e^g by running products and each sum one ascending total from
/// 0.0, into sums[0..m). The tail estimator weighs its draws instead of
/// counting them against another routine's statistics, so a product that
/// differs from pow in the last bit moves none of its results, while pow
/// would cost more than the rest of a draw there.
inline void whole_power_sums(const double* v, std::uint64_t n,
                             const int* ascending, std::uint64_t m,
                             double* sums) {
  for (std::uint64_t j = 0; j < m; ++j) sums[j] = 0.0;
  for (std::uint64_t e = 0; e < n; ++e) {
    const double x = v[e];
    double power = x;
    int at = 1;
    for (std::uint64_t j = 0; j < m; ++j) {
      for (; at < ascending[j]; ++at) power *= x;
      sums[j] += power;
    }
  }
}

/// Sum of pow(score(c), g) in one ascending total from 0.0. The engines sum
/// this way: their statistics are one plain loop over the scores.
template <class Score>
double pow_sum_one_accumulator(Score score, std::int64_t m, double g) {
  double sum = 0.0;
  for (std::int64_t c = 0; c < m; ++c) sum += power_term(score(c), g);
  return sum;
}

}  // namespace tovl

#endif
