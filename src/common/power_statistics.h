// The power-sum statistics every routine computes: what a power code means
// (decoded once per call into a kind), and the one function that gives the
// statistic of a score vector. The routines differ only at the edges, the
// start of the maximum and the grouping of the sums, and pass these as an
// evaluation order. A new kind of statistic starts here.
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

/// What a power code asks for.
enum class statistic_kind {
  /// The largest magnitude of the scores.
  maximum,
  /// The sum of the scores raised to the code, signs kept.
  power_sum,
};

/// A power code decoded: its kind and, for a sum, the exponent.
struct power_code {
  statistic_kind kind;
  double exponent;
};

/// A code where 0 or -0 selects the maximum (NaN, which compares unequal to
/// everything, selects the sum): every routine's codes except the outer
/// codes of the grouped routine.
inline power_code decode_power(double g) {
  return {g == 0.0 ? statistic_kind::maximum : statistic_kind::power_sum, g};
}

/// A code that is always an exponent: the grouped routine's outer codes,
/// where 0 counts the groups.
inline power_code decode_exponent(double h) {
  return {statistic_kind::power_sum, h};
}

/// Where the maximum starts and how the terms of a sum are grouped. The
/// maximum is replaced only by a strictly larger magnitude (so NaN is passed
/// over) and the terms come in ascending order either way.
struct evaluation_order {
  /// The value the maximum starts from.
  double maximum_start;
  /// Two running totals (even and odd positions, added at the end) or one.
  bool two_totals;
};

/// The matrix routines: the maximum is Armadillo's max of abs(), from -Inf
/// (all NaN gives -Inf), and the sums keep two totals, a grouping that
/// fixes the last bits of their results.
constexpr evaluation_order matrix_order{
    -std::numeric_limits<double>::infinity(), true};

/// The engines: the maximum from 0.0 (no scores or all NaN give 0) and one
/// plain total.
constexpr evaluation_order engine_order{0.0, false};

/// One term of a sum of powers: the standard library's pow on the signed
/// value. pow(v, 1) is v itself, bit for bit (NaN, -0, infinities and
/// subnormals included), so the costly call is skipped then; for other
/// codes pow stays, as v * v differs from pow(v, 2) in the last bit for
/// some v.
inline double power_term(double v, double g) {
  return g == 1.0 ? v : std::pow(v, g);
}

/// The statistic of the scores score(0), ..., score(n - 1) for one code.
/// |v| is taken with fabs: from either start it keeps the same values as
/// the engines' abss, as -0 never exceeds 0.
template <class Score>
double statistic_of_scores(const power_code& code, Score score, std::int64_t n,
                           evaluation_order order) {
  if (code.kind == statistic_kind::maximum) {
    double held = order.maximum_start;
    for (std::int64_t e = 0; e < n; ++e) {
      const double a = std::fabs(score(e));
      if (a > held) held = a;
    }
    return held;
  }
  const double g = code.exponent;
  if (!order.two_totals) {
    double sum = 0.0;
    for (std::int64_t e = 0; e < n; ++e) sum += power_term(score(e), g);
    return sum;
  }
  double even = 0.0, odd = 0.0;
  std::int64_t e = 0;
  for (; e + 1 < n; e += 2) {
    even += power_term(score(e), g);
    odd += power_term(score(e + 1), g);
  }
  if (e < n) even += power_term(score(e), g);
  return even + odd;
}

/// The statistic of n contiguous values.
inline double statistic(const power_code& code, const double* v, std::int64_t n,
                        evaluation_order order) {
  return statistic_of_scores(
      code, [v](std::int64_t e) { return v[e]; }, n, order);
}

}  // namespace tovl

#endif
