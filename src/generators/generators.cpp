// The matrix routines: simulated and permutation null distributions of
// power-sum statistics. They draw only through Rf_runif, inside the
// generator scope that the entry frame keeps open, and report failures as
// exceptions (Armadillo's wording, see common/arma_failures.h).
#include "generators/generators.h"

#include <Rmath.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/arma_failures.h"
#include "common/counts.h"
#include "common/power_statistics.h"
#include "common/unwind.h"
#include "generators/order_pairs.h"

namespace {

using arma::uword;

/// Fills out[0..n) with standard normal values by the polar method. The
/// bound 32767 is part of the procedure: it fixes which uniforms are drawn
/// and how they are scaled, whatever the platform's RAND_MAX.
void normal_fill(double* out, uword n) {
  const double c = 1.0 / 32767.0;
  uword m = 0;
  for (; m + 1 < n; m += 2) {
    double t1, t2, w;
    do {
      const double u1 = Rf_runif(0.0, 32767.0);
      const double u2 = Rf_runif(0.0, 32767.0);
      t1 = (2.0 * u1) * c - 1.0;
      t2 = (2.0 * u2) * c - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    const double f = std::sqrt((-2.0 * std::log(w)) / w);
    out[m] = t1 * f;
    out[m + 1] = t2 * f;
  }
  if (m < n) {
    // An odd last position takes its pair from (0, 1) and keeps one value.
    double t1, w;
    do {
      const double r1 = Rf_runif(0.0, 1.0);
      const double r2 = Rf_runif(0.0, 1.0);
      t1 = 2.0 * r1 - 1.0;
      const double t2 = 2.0 * r2 - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    out[n - 1] = t1 * std::sqrt((-2.0 * std::log(w)) / w);
  }
}

/// Largest |v_e| of a non-empty block, from -Inf; fails on no elements.
double max_magnitude(const double* v, uword n, const char* empty_message) {
  if (n == 0) tovl::arma_failure(empty_message);
  return tovl::max_magnitude_from_lowest(v, n);
}

/// The power-sum statistic of the elements of `u` for power code g.
double statistic(const arma::mat& u, double g) {
  if (tovl::is_maximum_code(g)) {
    return max_magnitude(u.memptr(), u.n_elem,
                         "Mat::max(): object has no elements");
  }
  return tovl::pow_sum_two_accumulators(u.memptr(), u.n_elem, g);
}

/// Power code j: element (j, 0) of `powers`.
double power_code(const arma::mat& powers, uword j) {
  return tovl::element(powers, j, 0);
}

/// Row i of T0: the statistic of `u` for every power code, in code order.
void fill_statistic_row(const arma::mat& u, const arma::mat& powers,
                        arma::mat& t0, uword i) {
  // The count is read as signed, as the loop bound always has been.
  const int n_codes = static_cast<int>(powers.n_rows);
  for (int j = 0; j < n_codes; ++j) {
    t0.at(i, j) = statistic(u, power_code(powers, j));
  }
}

/// Appends each (name, value) pair of the rest to `out`, in order.
inline void append_named(Rcpp::List&) {}

template <class Value, class... Rest>
void append_named(Rcpp::List& out, const char* name, const Value& value,
                  const Rest&... rest) {
  out[name] = value;
  append_named(out, rest...);
}

/// A routine's result: a list that receives each (name, value) pair in
/// order, built under unwind protection since R allocates here.
template <class... Elements>
Rcpp::List result_list(const Elements&... elements) {
  Rcpp::List out;
  tovl::unwind_protect([&] {
    append_named(out, elements...);
    return R_NilValue;
  });
  return out;
}

/// One pair per row of an n-row matrix: row r gets its key from the r-th
/// draw, Rf_runif(0, 32767) truncated toward zero.
std::vector<tovl::order_pair> draw_order_pairs(uword n) {
  std::vector<tovl::order_pair> pairs(n);
  for (uword r = 0; r < n; ++r) {
    pairs[r].key = static_cast<std::int32_t>(Rf_runif(0.0, 32767.0));
    pairs[r].row = static_cast<std::uint32_t>(r);
  }
  return pairs;
}

/// A copy of `y` whose rows stand in a random order: row i of the copy is
/// the row that the ordering of the drawn pairs puts at position i. Draws
/// one value per row, none when `y` has no element.
arma::mat row_shuffle(const arma::mat& y) {
  if (y.n_elem == 0) return tovl::zero_matrix(y.n_rows, y.n_cols);
  std::vector<tovl::order_pair> pairs = draw_order_pairs(y.n_rows);
  tovl::order_pairs(pairs.data(), pairs.size());
  arma::mat copy = tovl::allocating(
      [&] { return arma::mat(y.n_rows, y.n_cols, arma::fill::none); });
  for (uword c = 0; c < y.n_cols; ++c) {
    for (uword i = 0; i < y.n_rows; ++i) {
      copy.at(i, c) = y.at(pairs[i].row, c);
    }
  }
  return copy;
}

}  // namespace

extern "C" Rcpp::List calcT0sim(arma::mat factor, arma::mat powers, int n_sim) {
  if (n_sim < 0) throw std::invalid_argument("n_sim must not be negative");
  const uword k = factor.n_rows;
  const uword p = powers.n_rows;
  arma::mat t0 = tovl::zero_matrix(uword(n_sim), p);
  for (int i = 0; i < n_sim; ++i) {
    arma::mat z = tovl::zero_matrix(k, 1);
    normal_fill(z.memptr(), k);
    fill_statistic_row(tovl::product(factor, z), powers, t0, uword(i));
  }
  return result_list("T0", t0);
}

extern "C" Rcpp::List calcT0(arma::mat left, arma::mat y, arma::mat powers,
                             int n_perm) {
  // Refused before T0 exists: read as a row count it would ask for a
  // matrix of nearly 2^32 rows.
  if (n_perm < 0) throw std::invalid_argument("n_perm must not be negative");
  const uword k = powers.n_rows;
  arma::mat t0 = tovl::zero_matrix(uword(n_perm), k);
  for (int i = 0; i < n_perm; ++i) {
    const arma::mat permuted = row_shuffle(y);
    fill_statistic_row(tovl::product(left, permuted), powers, t0, uword(i));
  }
  return result_list("T0", t0);
}

namespace {

/// left * normals * right, grouped so that the intermediate product is the
/// smaller one (32-bit element counts, ties going to left * normals first).
arma::mat simulated_scores(const arma::mat& left, const arma::mat& normals,
                           const arma::mat& right) {
  const uword first_left = left.n_rows * normals.n_cols;
  const uword first_right = normals.n_rows * right.n_cols;
  if (first_left <= first_right) {
    return tovl::product(tovl::product(left, normals), right);
  }
  return tovl::product(left, tovl::product(normals, right));
}

/// The scores with one column per group, so that each group's scores are
/// contiguous; magnitudes when `magnitudes` is set.
arma::mat scores_by_group(const arma::mat& scores, bool magnitudes) {
  // Armadillo's transpose indexes element (k, 0) of a k x 0 matrix, so an
  // empty block only takes the transposed shape.
  arma::mat by_group = tovl::allocating([&] {
    return scores.is_empty() ? arma::mat(scores.n_cols, scores.n_rows)
                             : arma::mat(scores.t());
  });
  if (magnitudes) {
    for (uword e = 0; e < by_group.n_elem; ++e) {
      by_group[e] = std::fabs(by_group[e]);
    }
  }
  return by_group;
}

/// group_stat(t) = the statistic of group t's scores (column t) for inner
/// code g: largest magnitude for 0, two-accumulator sum of pow otherwise.
void group_statistics(const arma::mat& by_group, double g,
                      arma::mat& group_stat) {
  for (uword t = 0; t < by_group.n_cols; ++t) {
    group_stat[t] =
        tovl::is_maximum_code(g)
            ? max_magnitude(by_group.colptr(t), by_group.n_rows,
                            "max(): object has no elements")
            : tovl::pow_sum_two_accumulators(by_group.colptr(t),
                                             by_group.n_rows, g);
  }
}

/// Row i of T0: for inner code j and outer code k, the two-accumulator sum
/// of pow(group statistic, h) at column j * n_outer + k. The outer code
/// always goes through pow, so 0 counts the groups.
void simulation_statistics(const arma::mat& by_group,
                           const arma::mat& inner_powers,
                           const arma::mat& outer_powers, arma::mat& group_stat,
                           arma::mat& t0, uword i) {
  const uword n_outer = outer_powers.n_rows;
  if (n_outer == 0) return;
  for (uword j = 0; j < inner_powers.n_rows; ++j) {
    // The group statistics depend on the inner code only: once per code.
    group_statistics(by_group, power_code(inner_powers, j), group_stat);
    for (uword k = 0; k < n_outer; ++k) {
      const double h = power_code(outer_powers, k);
      // Checked: the 32-bit statistic index wraps for huge code counts.
      tovl::element(t0, i, j * n_outer + k) =
          tovl::pow_sum_two_accumulators(group_stat.memptr(),
                                         group_stat.n_elem, h);
    }
  }
}

/// Pvs(0, s) = the share of simulations with |T0(i, s)| > |t_obs(0, s)|,
/// strictly (NaN never counts); t_obs is read only when there are some.
arma::mat observed_pvalues(const arma::mat& t0, const arma::mat& t_obs,
                           int n_sim) {
  arma::mat pvs = tovl::zero_matrix(1, t0.n_cols);
  for (uword s = 0; s < t0.n_cols; ++s) {
    double exceed = 0.0;
    if (n_sim > 0) {
      const double observed = std::fabs(tovl::element(t_obs, 0, s));
      for (uword i = 0; i < t0.n_rows; ++i) {
        if (std::fabs(t0.at(i, s)) > observed) exceed += 1.0;
      }
    }
    pvs[s] = exceed / double(n_sim);
  }
  return pvs;
}

/// The smallest p-value by a scan from +Inf that only a strictly smaller
/// value replaces (NaN passed over). Fails when there is none.
double smallest_pvalue(const arma::mat& pvs) {
  if (pvs.n_elem == 0) tovl::arma_failure("Mat::min(): object has no elements");
  double held = std::numeric_limits<double>::infinity();
  for (uword s = 0; s < pvs.n_elem; ++s) {
    if (pvs[s] < held) held = pvs[s];
  }
  return held;
}

/// The number of simulations i with min_obs > sim_min(i) / n_sim, where
/// sim_min(i) is the smallest over statistics of the number of other
/// simulations whose magnitude is strictly larger. Only sim_min is kept.
int simulations_below(const arma::mat& t0, double min_obs, int n_sim) {
  if (n_sim <= 0) return 0;
  const uword n = t0.n_rows;
  std::vector<double> sim_min =
      tovl::allocating([&] { return std::vector<double>(n, double(n_sim)); });
  std::vector<double> sorted =
      tovl::allocating([&] { return std::vector<double>(n); });
  std::vector<tovl::count_t> counts =
      tovl::allocating([&] { return std::vector<tovl::count_t>(n); });
  for (uword s = 0; s < t0.n_cols; ++s) {
    tovl::count_larger_magnitudes(t0.colptr(s), n, sorted.data(),
                                  counts.data());
    for (uword i = 0; i < n; ++i) {
      if (double(counts[i]) < sim_min[i]) sim_min[i] = double(counts[i]);
    }
  }
  int below = 0;
  for (uword i = 0; i < n; ++i) {
    if (min_obs > sim_min[i] / double(n_sim)) ++below;
  }
  return below;
}

}  // namespace

extern "C" Rcpp::List calcT0simM2(arma::mat left, arma::mat right,
                                  arma::mat inner_powers,
                                  arma::mat outer_powers, int n_sim,
                                  int abs_flag, arma::mat t_obs) {
  if (n_sim < 0) throw std::invalid_argument("n_sim must not be negative");
  const uword n_groups = left.n_rows;
  const uword n_stat = inner_powers.n_rows * outer_powers.n_rows;
  arma::mat t0 = tovl::zero_matrix(uword(n_sim), n_stat);
  if (n_sim > 0) {
    arma::mat normals = tovl::zero_matrix(n_groups, right.n_rows);
    arma::mat group_stat = tovl::zero_matrix(n_groups, 1);
    for (int i = 0; i < n_sim; ++i) {
      normal_fill(normals.memptr(), normals.n_elem);
      const arma::mat by_group = scores_by_group(
          simulated_scores(left, normals, right), abs_flag == 1);
      simulation_statistics(by_group, inner_powers, outer_powers, group_stat,
                            t0, uword(i));
    }
  }
  const arma::mat pvs = observed_pvalues(t0, t_obs, n_sim);
  const double min_obs = smallest_pvalue(pvs);
  return result_list("Pvs", pvs, "minp",
                     simulations_below(t0, min_obs, n_sim));
}
