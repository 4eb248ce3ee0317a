// The power statistics' magnitudes of an estimator that weighs its draws
// instead of counting them against another routine's statistics: whole
// powers by running products, the other codes by the shared statistic
// (common/power_statistics.h), in the matrix routines' order.
#ifndef TOVL_COMMON_PRODUCT_POWERS_H
#define TOVL_COMMON_PRODUCT_POWERS_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/power_statistics.h"

namespace tovl {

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

/// The power codes in the order the statistics take them: whole powers
/// ascending (formed together by products), then the others.
struct power_plan {
  std::vector<int> whole;
  std::vector<arma::uword> whole_column;
  std::vector<arma::uword> other_column;
};

inline power_plan plan_powers(const arma::mat& powers) {
  power_plan plan;
  std::vector<std::pair<int, arma::uword>> whole;
  for (arma::uword g = 0; g < powers.n_rows; ++g) {
    const double code = powers.at(g, 0);
    if (is_product_power(code)) {
      whole.emplace_back(int(code), g);
    } else {
      plan.other_column.push_back(g);
    }
  }
  std::sort(whole.begin(), whole.end());
  for (const auto& w : whole) {
    plan.whole.push_back(w.first);
    plan.whole_column.push_back(w.second);
  }
  return plan;
}

/// |T_g(u)| of the k scores u for every power code, into row i of
/// `magnitudes`, power g in column first + g; `sums` holds
/// plan.whole.size() values.
inline void planned_magnitudes(const power_plan& plan, const arma::mat& powers,
                               const double* u, arma::uword k, double* sums,
                               arma::mat& magnitudes, arma::uword i,
                               arma::uword first = 0) {
  whole_power_sums(u, k, plan.whole.data(), plan.whole.size(), sums);
  for (std::size_t j = 0; j < plan.whole.size(); ++j) {
    magnitudes.at(i, first + plan.whole_column[j]) = std::fabs(sums[j]);
  }
  for (arma::uword g : plan.other_column) {
    const double code = powers.at(g, 0);
    magnitudes.at(i, first + g) =
        std::fabs(statistic(decode_power(code), u, k, matrix_order));
  }
}

}  // namespace tovl

#endif
