// The power-sum statistics every routine computes: what a power code means
// (decoded once per call into a kind), and the one function that gives the
// statistic of a score vector. The routines differ only at the edges, the
// start of the maximum and the grouping of the sums, and pass these as an
// evaluation order. A new kind of statistic starts here.
#ifndef TOVL_COMMON_POWER_STATISTICS_H
#define TOVL_COMMON_POWER_STATISTICS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "common/whole_powers.h"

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

/// A power code decoded: its kind and, for a sum, the exponent, with the
/// whole power k from 2 to max_whole_power that it is (0 for any other).
struct power_code {
  statistic_kind kind;
  double exponent;
  int whole;
};

/// A code that is always an exponent: the grouped routine's outer codes,
/// where 0 counts the groups.
inline power_code decode_exponent(double h) {
  return {statistic_kind::power_sum, h, whole_power_of(h)};
}

/// A code where 0 or -0 selects the maximum (NaN, which compares unequal to
/// everything, selects the sum): every routine's codes except the outer
/// codes of the grouped routine.
inline power_code decode_power(double g) {
  if (g == 0.0) return {statistic_kind::maximum, g, 0};
  return decode_exponent(g);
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

/// The statistics of the scores score(0), ..., score(n - 1) for codes
/// [0, n_codes), handed over as store(j, statistic of code j). The scores
/// are read once, a block at a time, and the whole powers of a block come
/// from one chain per score, shared by all codes; each code keeps its own
/// totals in ascending order (a term at an odd position to the odd total),
/// so every statistic has the bits that code alone would give. |v| is
/// taken with fabs: from either start it keeps the same values as the
/// engines' abss, as -0 never exceeds 0.
template <class Score, class Store>
void statistics(const power_code* codes, std::int64_t n_codes, Score score,
                std::int64_t n, evaluation_order order, Store&& store) {
  // Codes in groups whose totals stay on the stack.
  constexpr std::int64_t group = 16;
  constexpr int block = whole_power_block;
  double values[block];
  double powers[(max_whole_power - 1) * block];
  for (std::int64_t first = 0; first < n_codes; first += group) {
    const int count = int(std::min(group, n_codes - first));
    const power_code* code = codes + first;
    double held[group][2];
    unsigned wanted = 0;
    for (int j = 0; j < count; ++j) {
      const bool maximum = code[j].kind == statistic_kind::maximum;
      held[j][0] = maximum ? order.maximum_start : 0.0;
      held[j][1] = 0.0;
      if (code[j].whole >= 2) wanted |= whole_power_bit(code[j].whole);
    }
    for (std::int64_t from = 0; from < n; from += block) {
      const int size = int(std::min<std::int64_t>(block, n - from));
      for (int e = 0; e < size; ++e) values[e] = score(from + e);
      if (wanted != 0) whole_powers(values, size, wanted, powers);
      for (int j = 0; j < count; ++j) {
        double* total = held[j];
        if (code[j].kind == statistic_kind::maximum) {
          for (int e = 0; e < size; ++e) {
            const double a = std::fabs(values[e]);
            if (a > total[0]) total[0] = a;
          }
          continue;
        }
        const double g = code[j].exponent;
        const double* term =
            code[j].whole >= 2 ? powers + (code[j].whole - 2) * block : values;
        // pow(v, 1) is v itself, bit for bit (NaN, -0, infinities and
        // subnormals included), so the values serve as its terms.
        const bool tabled = code[j].whole >= 2 || g == 1.0;
        for (int e = 0; e < size; ++e) {
          const double t = tabled ? term[e] : std::pow(values[e], g);
          const int side = order.two_totals ? int((from + e) & 1) : 0;
          total[side] += t;
        }
      }
    }
    for (int j = 0; j < count; ++j) {
      const bool maximum = code[j].kind == statistic_kind::maximum;
      store(first + j, maximum || !order.two_totals ? held[j][0]
                                                    : held[j][0] + held[j][1]);
    }
  }
}

/// The statistic of the scores for one code.
template <class Score>
double statistic_of_scores(const power_code& code, Score score, std::int64_t n,
                           evaluation_order order) {
  double out = 0.0;
  statistics(&code, 1, score, n, order,
             [&](std::int64_t, double value) { out = value; });
  return out;
}

/// The statistic of n contiguous values.
inline double statistic(const power_code& code, const double* v, std::int64_t n,
                        evaluation_order order) {
  return statistic_of_scores(
      code, [v](std::int64_t e) { return v[e]; }, n, order);
}

}  // namespace tovl

#endif
