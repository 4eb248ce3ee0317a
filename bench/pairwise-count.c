/* Baselines for bench-engines.R: the permutation statistics that R_get_pvs
 * forms (so both counts see the same numbers), the direct pairwise count of
 * each permutation among the others, and the generator draws alone. */
#include <R.h>
#include <math.h>
#include <stdint.h>

static double magnitude(double v) { return v < 0 ? -v : v; }

static void shuffle(double *values, int n) {
  for (int i = 0; i < n; ++i) {
    const int k = i + (int)(unif_rand() * (double)(n - i));
    const double held = values[i];
    values[i] = values[k];
    values[k] = held;
  }
}

/* perm_stat[i * K + k]: statistic of power code k after shuffle i. */
void bench_statistics(const double *x, const double *powers, double *y,
                      const int *n_pow, const int *n_rows, const int *n_cols,
                      const int *n_perm, const int *n_shuffle,
                      double *perm_stat) {
  const int64_t K = *n_pow, n = *n_rows, m = *n_cols, B = *n_perm;
  double *scores = (double *)R_alloc(m, sizeof(double));
  GetRNGstate();
  for (int64_t i = 0; i < B; ++i) {
    shuffle(y, *n_shuffle);
    for (int64_t c = 0; c < m; ++c) {
      double sum = 0.0;
      for (int64_t r = 0; r < n; ++r) sum += x[r + c * n] * y[r];
      scores[c] = sum;
    }
    for (int64_t k = 0; k < K; ++k) {
      double stat = 0.0;
      if (powers[k] == 0.0) {
        for (int64_t c = 0; c < m; ++c)
          if (magnitude(scores[c]) > stat) stat = magnitude(scores[c]);
      } else {
        for (int64_t c = 0; c < m; ++c) stat += pow(scores[c], powers[k]);
      }
      perm_stat[i * K + k] = stat;
    }
  }
  PutRNGstate();
}

/* perm_pval[i * K + k] = (1 + #{l != i : |s_l| >= |s_i|}) / B, compared
 * pair by pair on a contiguous copy of each column; i itself is counted with
 * the rest and taken off again (it counts unless NaN). */
void bench_pairwise(const double *perm_stat, const int *n_pow,
                    const int *n_perm, double *perm_pval) {
  const int64_t K = *n_pow, B = *n_perm;
  double *column = (double *)R_alloc(B, sizeof(double));
  for (int64_t k = 0; k < K; ++k) {
    for (int64_t l = 0; l < B; ++l) column[l] = magnitude(perm_stat[l * K + k]);
    for (int64_t i = 0; i < B; ++i) {
      const double own = column[i];
      int64_t count = 0;
      for (int64_t l = 0; l < B; ++l) count += column[l] >= own;
      count -= own >= own;
      perm_pval[i * K + k] = (double)(1 + count) / (double)B;
    }
  }
}

/* count uniform draws, summed so that none is skipped. */
void bench_draws(const double *count, double *sum) {
  double total = 0.0;
  GetRNGstate();
  for (int64_t i = 0; i < (int64_t)*count; ++i) total += unif_rand();
  PutRNGstate();
  *sum = total;
}
