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
#include <cstdio>
#include <exception>

#include "common/batches.h"
#include "common/counts.h"
#include "common/interrupts.h"
#include "common/power_statistics.h"
#include "engines/randomisation.h"

// R's interrupt handler, as R's own graphics-device header declares it.
extern "C" void Rf_onintr(void);

namespace {

using tovl::count_t;

/// Thrown when the user pressed Ctrl-C; the entry point raises R's
/// interrupt once every C++ frame of the call has gone.
struct interrupted_by_user {};

/// n doubles of R's transient scratch, null for none (no pointer is ever
/// formed from it then). A negative n reaches R_alloc as the huge count it
/// converts to, which R refuses with its own error: every call takes its
/// scratch before it draws or starts a team, while only trivially
/// destructible objects are alive, so R's long jump skips nothing.
double* scratch(count_t n) {
  if (n == 0) return nullptr;
  return reinterpret_cast<double*>(
      R_alloc(static_cast<std::size_t>(n), sizeof(double)));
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
  const int team = tovl::team_size(threads, 8.0 * n_cols);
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
    throw interrupted_by_user();
  }
}

/// Number of values[i * stride], i < count, with abss(value) >= abss(bound);
/// a NaN on either side never counts. `values` is read only when count > 0.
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

/// Statistic of power code g for the current scores, divided by their
/// divisors when there are any.
double statistic_of(const double* scores, const double* divisors, count_t m,
                    double g) {
  if (divisors == nullptr) return power_statistic(plain_score{scores}, m, g);
  return power_statistic(weighted_score{scores, divisors}, m, g);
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
  if (interrupted) throw interrupted_by_user();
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
  scratch(n_cols);  // R refuses a negative column count here, as it did
  double* perm_pval = scratch(table);
  double* min_pval = scratch(n_perm);

  shuffle_and_score(x, y, n_rows, n_cols, n_perm, n_shuffle, threads,
                    [&](count_t i, const double* scores) {
                      for (count_t k = 0; k < n_pow; ++k) {
                        perm_stat[i * n_pow + k] =
                            statistic_of(scores, divisors, n_cols, powers[k]);
                      }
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
        n_perm > 0 ? count_at_least(perm_stat + k, n_perm, n_pow, t_obs[k]) : 0;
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

/// Room for the message of a failed engine call.
constexpr std::size_t message_size = 1024;

/// Runs an engine call and keeps its failure as text, so that the entry
/// point can raise R's error with no C++ frame left: a long jump from
/// inside would skip destructors, and one from a team is not allowed.
/// Returns true when the user interrupted the call.
template <class Call>
bool run_engine(Call&& call, char* message) {
  message[0] = '\0';
  try {
    call();
  } catch (const interrupted_by_user&) {
    return true;
  } catch (const std::exception& failure) {
    std::snprintf(message, message_size, "%s", failure.what());
  } catch (...) {
    std::snprintf(message, message_size, "c++ exception (unknown reason)");
  }
  return false;
}

/// After PutRNGstate: R's interrupt, or R's error with the kept message.
void raise_outcome(bool interrupted, const char* message) {
  if (interrupted) Rf_onintr();
  if (message[0] != '\0') Rf_error("%s", message);
}

}  // namespace

extern "C" {

/// Permutation p-value of the sum of scores: out = (t_obs, share of the
/// n_perm shuffles of y whose |statistic| >= |t_obs|).
void get_pv(const double* x, double t_obs, double* y, int n_rows, int n_cols,
            int n_perm, double* out) {
  const int threads = tovl::requested_threads();
  double* perm_stat = scratch(n_perm);
  scratch(n_cols);  // R refuses a negative column count here, as it did
  shuffle_and_score(x, y, n_rows, n_cols, n_perm, n_rows, threads,
                    [&](count_t i, const double* scores) {
                      double sum = 0.0;
                      for (count_t c = 0; c < n_cols; ++c) sum += scores[c];
                      perm_stat[i] = sum;
                    });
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
// save it after them, on failure and interrupt too: without that, a session
// that has drawn nothing yet would shuffle with a constant value, and R's
// next draws would repeat the shuffles'.

/// .C entry point of get_pv.
void R_get_pv(double* x, double* t_obs, double* y, int* n_rows, int* n_cols,
              int* n_perm, double* out) {
  char message[message_size];
  GetRNGstate();
  const bool interrupted = run_engine(
      [&] { get_pv(x, *t_obs, y, *n_rows, *n_cols, *n_perm, out); }, message);
  PutRNGstate();
  raise_outcome(interrupted, message);
}

/// .C entry point of get_pvs.
void R_get_pvs(double* x, double* t_obs, double* powers, double* y, int* n_pow,
               int* n_rows, int* n_cols, int* n_perm, int* n_shuffle,
               double* out) {
  char message[message_size];
  GetRNGstate();
  const bool interrupted = run_engine(
      [&] {
        get_pvs(x, t_obs, powers, y, *n_pow, *n_rows, *n_cols, *n_perm,
                *n_shuffle, out);
      },
      message);
  PutRNGstate();
  raise_outcome(interrupted, message);
}

/// .C entry point of get_pvs2.
void R_get_pvs2(double* x, double* t_obs, double* powers, double* y,
                double* divisors, int* n_pow, int* n_rows, int* n_cols,
                int* n_perm, int* n_shuffle, double* out) {
  char message[message_size];
  GetRNGstate();
  const bool interrupted = run_engine(
      [&] {
        get_pvs2(x, t_obs, powers, y, divisors, *n_pow, *n_rows, *n_cols,
                 *n_perm, *n_shuffle, out);
      },
      message);
  PutRNGstate();
  raise_outcome(interrupted, message);
}
}
