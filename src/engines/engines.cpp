// The permutation p-value engines and their .C entry points: `y` is shuffled
// again and again, the scores of the columns of `x` against it give the
// statistics, and their permutation p-values are written to `out`. Sizes and
// indices are 64-bit, so B * K and c * n never wrap; scratch comes from
// R_alloc and R releases it when the .C call returns. The shuffles stay on
// R's thread; the team scores copies of the shuffled `y` in batches
// (common/batches.h) and counts the statistics one power code per thread.
// Without R's short aliases: macros such as `length` and `match` clash with
// names in the C++ headers.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/batches.h"
#include "common/counts.h"
#include "common/frame.h"
#include "common/interrupts.h"
#include "common/power_statistics.h"
#include "common/randomisation.h"
#include "common/unwind.h"

namespace {

using tovl::count_t;

/// n doubles of R's transient scratch, null for none (no pointer is ever
/// formed from it then). A negative n reaches R_alloc as the huge count it
/// converts to, which R refuses with its own error; every call takes its
/// scratch before it draws or starts a team, and R's long jump passes the
/// frame at the R boundary as a C++ exception.
double* scratch(count_t n) {
  if (n == 0) return nullptr;
  void* block = nullptr;
  tovl::unwind_protect([&] {
    block = R_alloc(static_cast<std::size_t>(n), sizeof(double));
    return R_NilValue;
  });
  return static_cast<double*>(block);
}

/// Columns scored per pass: independent sums that the compiler carries in
/// vector registers, each column's sum still in ascending r.
constexpr count_t score_lanes = 8;

/// scores[c] = sum over r of x[r + c * n] * y[r], ascending r from 0.0.
void fill_scores(const double* x, const double* y, count_t n, count_t m,
                 double* scores) {
  count_t c = 0;
  for (; c + score_lanes <= m; c += score_lanes) {
    double sum[score_lanes] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const double* column = x + c * n;
    for (count_t r = 0; r < n; ++r) {
      const double yr = y[r];
      for (count_t j = 0; j < score_lanes; ++j) {
        sum[j] += column[r + j * n] * yr;
      }
    }
    for (count_t j = 0; j < score_lanes; ++j) scores[c + j] = sum[j];
  }
  for (; c < m; ++c) {
    double sum = 0.0;
    for (count_t r = 0; r < n; ++r) sum += x[r + c * n] * y[r];
    scores[c] = sum;
  }
}

/// The shuffles of an engine: n_perm times, R's thread shuffles the first
/// n_shuffle entries of y and keeps a copy of its first n_rows; the team
/// scores each copy against x and hands the scores to
/// statistics(permutation, scores).
template <class Statistics>
void shuffle_and_score(const double* x, double* y, count_t n_rows,
                       count_t n_cols, count_t n_perm, int n_shuffle,
                       int threads, Statistics&& statistics) {
  if (n_perm <= 0) return;
  const count_t n = std::max<count_t>(n_rows, 0);
  const tovl::batch_count batch = tovl::batch_size(8.0 * n);
  const int team = tovl::team_for(threads, 8.0 * n_cols);
  double* copies = scratch(2 * batch * n);
  double* scores = scratch(count_t(team) * n_cols);
  tovl::interrupt_poll poll;
  auto draw = [&](tovl::batch_count, tovl::batch_count slot) {
    double_permute(y, n_shuffle);
    if (n > 0) std::copy(y, y + n, copies + slot * n);
  };
  auto evaluate = [&](tovl::batch_count i, tovl::batch_count slot, int t) {
    double* own = n_cols > 0 ? scores + count_t(t) * n_cols : nullptr;
    fill_scores(x, n > 0 ? copies + slot * n : y, n_rows, n_cols, own);
    statistics(i, own);
  };
  const double work = double(n) * double(std::max<count_t>(n_cols, 1));
  if (tovl::run_batches(0, n_perm, batch, team, work, poll, draw, evaluate) ==
      tovl::batch_stop::interrupted) {
    throw tovl::user_interrupt();
  }
}

/// Number of values[i * stride], i < count, with abss(value) >= abss(bound);
/// a NaN on either side never counts. `values` is read only when count > 0.
count_t count_as_extreme(const double* values, count_t count, count_t stride,
                         double bound) {
  const double limit = abss(bound);
  count_t at_least = 0;
  for (count_t i = 0; i < count; ++i) {
    if (abss(values[i * stride]) >= limit) ++at_least;
  }
  return at_least;
}

/// The engines' power codes, decoded once per call.
std::vector<tovl::power_code> decoded_codes(const double* powers, count_t n) {
  std::vector<tovl::power_code> codes(static_cast<std::size_t>(n));
  for (count_t k = 0; k < n; ++k) codes[k] = tovl::decode_power(powers[k]);
  return codes;
}

/// The statistics of every code for the current scores, divided by their
/// divisors when there are any, into out[0..n_codes).
void statistics_of(const std::vector<tovl::power_code>& codes,
                   const double* scores, const double* divisors, count_t m,
                   double* out) {
  auto store = [out](count_t k, double value) { out[k] = value; };
  const count_t n_codes = count_t(codes.size());
  if (divisors == nullptr) {
    tovl::statistics(
        codes.data(), n_codes, [=](count_t c) { return scores[c]; }, m,
        tovl::engine_order, store);
  } else {
    tovl::statistics(
        codes.data(), n_codes,
        [=](count_t c) { return scores[c] / divisors[c]; }, m,
        tovl::engine_order, store);
  }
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

/// Every column of perm_pval, one power code per thread of the team; each
/// thread sorts into its own B doubles, the first into `sorted`.
void fill_all_perm_pvals(const double* perm_stat, count_t n_perm, count_t n_pow,
                         int threads, double* sorted, double* perm_pval) {
  const int team = tovl::team_for_counting(threads, n_perm, n_pow);
  double* more_sorted = scratch(count_t(team - 1) * n_perm);
  tovl::interrupt_poll poll;
  const bool interrupted = tovl::interrupted_by_columns(
      n_pow, team, poll, [&](count_t k, int thread) {
        double* own =
            thread == 0 ? sorted : more_sorted + count_t(thread - 1) * n_perm;
        fill_perm_pvals(perm_stat, n_perm, n_pow, k, own, perm_pval);
      });
  if (interrupted) throw tovl::user_interrupt();
}

/// The engine behind get_pvs and get_pvs2 (divisors null for get_pvs).
void permutation_pvals(const double* x, const double* t_obs,
                       const double* powers, double* y, const double* divisors,
                       count_t n_pow, count_t n_rows, count_t n_cols,
                       count_t n_perm, int n_shuffle, double* out) {
  const int threads = tovl::requested_threads();
  const count_t table = n_perm * n_pow;
  double* obs_pval = scratch(n_pow);
  double* perm_stat = scratch(table);
  // The block of the scores, in its place among the allocations: R refuses
  // a negative column count here.
  scratch(n_cols);
  double* perm_pval = scratch(table);
  double* min_pval = scratch(n_perm);
  const std::vector<tovl::power_code> codes = decoded_codes(powers, n_pow);

  shuffle_and_score(x, y, n_rows, n_cols, n_perm, n_shuffle, threads,
                    [&](count_t i, const double* scores) {
                      statistics_of(codes, scores, divisors, n_cols,
                                    perm_stat + i * n_pow);
                    });
  if (n_pow == 0) {
    // No power codes, no minimum to rank: its p-value is 1, as with no
    // permutations.
    out[0] = 1.0;
    return;
  }
  // With no permutations the tables are null: no pointer is formed into
  // them, and every count is 0 (so each p-value is 0 / 0).
  for (count_t k = 0; k < n_pow; ++k) {
    const count_t at_least =
        n_perm > 0 ? count_as_extreme(perm_stat + k, n_perm, n_pow, t_obs[k])
                   : 0;
    obs_pval[k] = static_cast<double>(at_least) / static_cast<double>(n_perm);
  }
  // min_pval is free until the minima are taken: it holds the sorted
  // magnitudes meanwhile.
  if (n_perm > 0) {
    fill_all_perm_pvals(perm_stat, n_perm, n_pow, threads, min_pval, perm_pval);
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

/// The body of every .C entry point: the engine call inside the frame at
/// the R boundary, which loads R's saved generator state before the shuffles
/// and saves it after them, on failure and interrupt too. Without that, a
/// session that has drawn nothing yet would shuffle with a constant value,
/// and R's next draws would repeat the shuffles'.
template <class Engine>
void engine_entry(Engine&& engine) {
  tovl::at_r_boundary([&] {
    engine();
    return Rcpp::RObject();
  });
}

}  // namespace

extern "C" {

/// Permutation p-value of the sum of scores: out = (t_obs, share of the
/// n_perm shuffles of y whose |statistic| >= |t_obs|).
void get_pv(const double* x, double t_obs, double* y, int n_rows, int n_cols,
            int n_perm, double* out) {
  const int threads = tovl::requested_threads();
  double* perm_stat = scratch(n_perm);
  // The block of the scores, in its place among the allocations: R refuses
  // a negative column count here.
  scratch(n_cols);
  shuffle_and_score(x, y, n_rows, n_cols, n_perm, n_rows, threads,
                    [&](count_t i, const double* scores) {
                      double sum = 0.0;
                      for (count_t c = 0; c < n_cols; ++c) sum += scores[c];
                      perm_stat[i] = sum;
                    });
  out[0] = t_obs;
  out[1] = static_cast<double>(count_as_extreme(perm_stat, n_perm, 1, t_obs)) /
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

/// .C entry point of get_pv.
void R_get_pv(double* x, double* t_obs, double* y, int* n_rows, int* n_cols,
              int* n_perm, double* out) {
  engine_entry([&] { get_pv(x, *t_obs, y, *n_rows, *n_cols, *n_perm, out); });
}

/// .C entry point of get_pvs.
void R_get_pvs(double* x, double* t_obs, double* powers, double* y, int* n_pow,
               int* n_rows, int* n_cols, int* n_perm, int* n_shuffle,
               double* out) {
  engine_entry([&] {
    get_pvs(x, t_obs, powers, y, *n_pow, *n_rows, *n_cols, *n_perm, *n_shuffle,
            out);
  });
}

/// .C entry point of get_pvs2.
void R_get_pvs2(double* x, double* t_obs, double* powers, double* y,
                double* divisors, int* n_pow, int* n_rows, int* n_cols,
                int* n_perm, int* n_shuffle, double* out) {
  engine_entry([&] {
    get_pvs2(x, t_obs, powers, y, divisors, *n_pow, *n_rows, *n_cols, *n_perm,
             *n_shuffle, out);
  });
}
}
