// The permutation p-value engines and their .C entry points: `y` is shuffled
// again and again, the scores of the columns of `x` against it give the
// statistics, and their permutation p-values are written to `out`. Sizes and
// indices are 64-bit, so B * K and c * n never wrap; scratch comes from
// R_alloc and R releases it when the .C call returns.
#include <R.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common/counts.h"
#include "common/power_statistics.h"
#include "engines/randomisation.h"

namespace {

using tovl::count_t;

/// n doubles of R's transient scratch. A negative n reaches R_alloc as the
/// huge count it converts to, which R refuses with its own error.
double* scratch(count_t n) {
  return reinterpret_cast<double*>(
      R_alloc(static_cast<std::size_t>(n), sizeof(double)));
}

/// scores[c] = sum over r of x[r + c * n] * y[r], ascending r from 0.0.
void fill_scores(const double* x, const double* y, count_t n, count_t m,
                 double* scores) {
  for (count_t c = 0; c < m; ++c) {
    double sum = 0.0;
    for (count_t r = 0; r < n; ++r) sum += x[r + c * n] * y[r];
    scores[c] = sum;
  }
}

/// Shuffles the first n_shuffle entries of y, then scores[c] = column c of
/// x times the first n_rows entries of y: the step every permutation makes.
void shuffle_and_score(const double* x, double* y, count_t n_rows,
                       count_t n_cols, int n_shuffle, double* scores) {
  double_permute(y, n_shuffle);
  fill_scores(x, y, n_rows, n_cols, scores);
}

/// Number of values[i * stride], i < count, with abss(value) >= abss(bound);
/// a NaN on either side never counts. No pointer is formed for count 0.
count_t count_at_least(const double* values, count_t count, count_t stride,
                       double bound) {
  const double limit = abss(bound);
  count_t at_least = 0;
  for (count_t i = 0; i < count; ++i) {
    if (abss(values[i * stride]) >= limit) ++at_least;
  }
  return at_least;
}

/// Score c as it stands.
struct plain_score {
  const double* scores;
  double operator()(count_t c) const { return scores[c]; }
};

/// Score c divided by its divisor, at each use.
struct weighted_score {
  const double* scores;
  const double* divisors;
  double operator()(count_t c) const { return scores[c] / divisors[c]; }
};

/// Power-sum statistic of the m scores for code g: the largest magnitude
/// from 0.0 for code 0, else the one-accumulator sum of powers.
template <class Score>
double power_statistic(Score score, count_t m, double g) {
  if (tovl::is_maximum_code(g)) return tovl::max_magnitude_from_zero(score, m);
  return tovl::pow_sum_one_accumulator(score, m, g);
}

/// Column k of perm_pval: (1 + #{l != i : |s_l| >= |s_i|}) / B for every
/// permutation i. Sorting the non-NaN magnitudes once (into `sorted`, B
/// doubles) gives each count as the number of sorted values >= |s_i| less
/// i itself; a NaN statistic counts for nobody and reaches nobody, so its
/// value is 1 / B. Equal, bit for bit, to the pairwise comparison.
void fill_perm_pvals(const double* perm_stat, count_t n_perm, count_t n_pow,
                     count_t k, double* sorted, double* perm_pval) {
  const count_t n_valid =
      tovl::sorted_magnitudes(perm_stat + k, n_perm, n_pow, sorted);
  const double denominator = static_cast<double>(n_perm);
  for (count_t i = 0; i < n_perm; ++i) {
    const double magnitude = abss(perm_stat[i * n_pow + k]);
    count_t with_self = 1;
    if (!std::isnan(magnitude)) {
      with_self = tovl::count_at_least(sorted, n_valid, magnitude);
    }
    perm_pval[i * n_pow + k] = static_cast<double>(with_self) / denominator;
  }
}

/// Statistic of power code g for the current scores, divided by their
/// divisors when there are any.
double statistic_of(const double* scores, const double* divisors, count_t m,
                    double g) {
  if (divisors == nullptr) return power_statistic(plain_score{scores}, m, g);
  return power_statistic(weighted_score{scores, divisors}, m, g);
}

/// The engine behind get_pvs and get_pvs2 (divisors null for get_pvs).
void permutation_pvals(const double* x, const double* t_obs,
                       const double* powers, double* y, const double* divisors,
                       count_t n_pow, count_t n_rows, count_t n_cols,
                       count_t n_perm, int n_shuffle, double* out) {
  const count_t table = n_perm * n_pow;
  double* obs_pval = scratch(n_pow);
  double* perm_stat = scratch(table);
  double* scores = scratch(n_cols);
  double* perm_pval = scratch(table);
  double* min_pval = scratch(n_perm);

  for (count_t i = 0; i < n_perm; ++i) {
    shuffle_and_score(x, y, n_rows, n_cols, n_shuffle, scores);
    for (count_t k = 0; k < n_pow; ++k) {
      perm_stat[i * n_pow + k] =
          statistic_of(scores, divisors, n_cols, powers[k]);
    }
  }
  if (n_pow == 0) {
    // No power codes, no minimum to rank: its p-value is 1, as with no
    // permutations.
    out[0] = 1.0;
    return;
  }

  for (count_t k = 0; k < n_pow; ++k) {
    obs_pval[k] = static_cast<double>(
                      count_at_least(perm_stat + k, n_perm, n_pow, t_obs[k])) /
                  static_cast<double>(n_perm);
  }
  // min_pval is free until the minima are taken: it holds the sorted
  // magnitudes meanwhile.
  for (count_t k = 0; k < n_pow; ++k) {
    fill_perm_pvals(perm_stat, n_perm, n_pow, k, min_pval, perm_pval);
  }
  for (count_t i = 0; i < n_perm; ++i) {
    const double* row = perm_pval + i * n_pow;
    double low = row[0];
    for (count_t k = 1; k < n_pow; ++k) {
      if (row[k] < low) low = row[k];
    }
    min_pval[i] = low;
  }
  double min_obs = 1.0;
  for (count_t k = 0; k < n_pow; ++k) {
    if (obs_pval[k] < min_obs) min_obs = obs_pval[k];
  }
  count_t at_most = 0;
  for (count_t i = 0; i < n_perm; ++i) {
    if (min_pval[i] <= min_obs) ++at_most;
  }
  for (count_t k = 0; k < n_pow; ++k) out[k] = obs_pval[k];
  out[n_pow] =
      static_cast<double>(1 + at_most) / static_cast<double>(n_perm + 1);
}

}  // namespace

extern "C" {

/// Permutation p-value of the sum of scores: out = (t_obs, share of the
/// n_perm shuffles of y whose |statistic| >= |t_obs|).
void get_pv(const double* x, double t_obs, double* y, int n_rows, int n_cols,
            int n_perm, double* out) {
  double* perm_stat = scratch(n_perm);
  double* scores = scratch(n_cols);
  for (count_t i = 0; i < n_perm; ++i) {
    shuffle_and_score(x, y, n_rows, n_cols, n_rows, scores);
    double sum = 0.0;
    for (count_t c = 0; c < n_cols; ++c) sum += scores[c];
    perm_stat[i] = sum;
  }
  out[0] = t_obs;
  out[1] = static_cast<double>(count_at_least(perm_stat, n_perm, 1, t_obs)) /
           static_cast<double>(n_perm);
}

/// Permutation p-values of the power-sum statistics, one per power code, in
/// out[0..n_pow), and of their minimum in out[n_pow].
void get_pvs(const double* x, const double* t_obs, const double* powers,
             double* y, int n_pow, int n_rows, int n_cols, int n_perm,
             int n_shuffle, double* out) {
  permutation_pvals(x, t_obs, powers, y, nullptr, n_pow, n_rows, n_cols, n_perm,
                    n_shuffle, out);
}

/// get_pvs on the scores divided by `divisors`; t_obs is taken undivided.
void get_pvs2(const double* x, const double* t_obs, const double* powers,
              double* y, const double* divisors, int n_pow, int n_rows,
              int n_cols, int n_perm, int n_shuffle, double* out) {
  permutation_pvals(x, t_obs, powers, y, divisors, n_pow, n_rows, n_cols,
                    n_perm, n_shuffle, out);
}

// The .C entry points load R's saved generator state before the shuffles and
// save it after them: without that, a session that has drawn nothing yet
// would shuffle with a constant value, and R's next draws would repeat the
// shuffles'.

/// .C entry point of get_pv.
void R_get_pv(double* x, double* t_obs, double* y, int* n_rows, int* n_cols,
              int* n_perm, double* out) {
  GetRNGstate();
  get_pv(x, *t_obs, y, *n_rows, *n_cols, *n_perm, out);
  PutRNGstate();
}

/// .C entry point of get_pvs.
void R_get_pvs(double* x, double* t_obs, double* powers, double* y, int* n_pow,
               int* n_rows, int* n_cols, int* n_perm, int* n_shuffle,
               double* out) {
  GetRNGstate();
  get_pvs(x, t_obs, powers, y, *n_pow, *n_rows, *n_cols, *n_perm, *n_shuffle,
          out);
  PutRNGstate();
}

/// .C entry point of get_pvs2.
void R_get_pvs2(double* x, double* t_obs, double* powers, double* y,
                double* divisors, int* n_pow, int* n_rows, int* n_cols,
                int* n_perm, int* n_shuffle, double* out) {
  GetRNGstate();
  get_pvs2(x, t_obs, powers, y, divisors, *n_pow, *n_rows, *n_cols, *n_perm,
           *n_shuffle, out);
  PutRNGstate();
}
}
