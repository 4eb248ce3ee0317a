// The resampling routines. Each draw is a vector of subject values made on
// R's thread in draw order (a shuffle, or Bernoulli outcomes less their
// means); the team forms the scores of a panel of draws at once and their
// statistics. Every score is a sum from 0.0 over the subjects in order, so
// its bits depend neither on the panel, the team nor the BLAS, and an R
// loop over the subjects reproduces it.
#include "generators/resampling.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/arma_failures.h"
#include "common/batches.h"
#include "common/interrupts.h"
#include "common/power_statistics.h"
#include "common/uniforms.h"
#include "common/unwind.h"
#include "engines/randomisation.h"

namespace {

using arma::uword;

/// Draws per panel: enough that one pass over `left` serves several draws.
constexpr uword panel_width = 8;

/// The shapes of a call, checked before anything is drawn.
struct shapes {
  uword features;
  uword subjects;
  uword codes;
};

shapes checked_shapes(const arma::mat& left, const arma::mat& values,
                      const char* values_name, const arma::mat& powers, int n) {
  if (n < 0) throw std::invalid_argument("n must not be negative");
  if (values.n_cols != 1) {
    throw std::invalid_argument(std::string(values_name) +
                                " must be a single column");
  }
  if (values.n_rows > uword(INT_MAX)) {
    throw std::invalid_argument("more than 2147483647 subjects");
  }
  if (left.n_cols != values.n_rows) {
    throw std::invalid_argument("left has " + std::to_string(left.n_cols) +
                                " columns but " + values_name + " has " +
                                std::to_string(values.n_rows) + " subjects");
  }
  if (left.n_rows == 0) {
    throw std::invalid_argument("left must have at least one row");
  }
  if (powers.n_rows > 0 && powers.n_cols != 1) {
    throw std::invalid_argument("powers must be a single column");
  }
  return shapes{left.n_rows, left.n_cols, powers.n_rows};
}

/// scores(:, c) = left * panel(:, c) for c < width (left is m x n, the
/// panel n x width), each entry summed from 0.0 over i = 0 .. n - 1. The
/// lanes of the inner loop are different entries, so vectorising it keeps
/// every entry's order.
void panel_scores(const double* left, uword m, uword n, const double* panel,
                  uword width, double* scores) {
  std::fill(scores, scores + m * width, 0.0);
  for (uword i = 0; i < n; ++i) {
    const double* __restrict l = left + std::size_t(i) * m;
    for (uword c = 0; c < width; ++c) {
      const double v = panel[std::size_t(c) * n + i];
      double* __restrict s = scores + std::size_t(c) * m;
#ifdef _OPENMP
#pragma omp simd
#endif
      for (uword j = 0; j < m; ++j) s[j] += l[j] * v;
    }
  }
}

/// Runs n draws in panels: draw(d, column) writes draw d's subject values
/// on R's thread, in draw order; the team forms each panel's scores and
/// statistics into the returned n x codes matrix.
template <class Draw>
SEXP resampled_null(const arma::mat& left, const arma::mat& powers,
                    const shapes& s, int n, Draw&& draw) {
  const int threads = tovl::requested_threads();
  SEXP t0 = tovl::unwind_protect(
      [&] { return Rf_allocMatrix(REALSXP, n, int(s.codes)); });
  Rcpp::RObject kept(t0);
  double* out = REAL(t0);
  std::vector<tovl::power_code> codes(s.codes);
  for (uword j = 0; j < s.codes; ++j)
    codes[j] = tovl::decode_power(powers.at(j, 0));
  const tovl::batch_count n_panels =
      (tovl::batch_count(n) + panel_width - 1) / panel_width;
  if (n_panels == 0) return kept;
  const double panel_doubles = double(s.subjects) * panel_width;
  // No more slots than panels: a small call should not clear 32 MB.
  const tovl::batch_count batch =
      std::min(n_panels, tovl::batch_size(8.0 * panel_doubles));
  std::vector<double> slots = tovl::allocating([&] {
    return std::vector<double>(2 * std::size_t(batch) *
                               std::size_t(panel_doubles));
  });
  const int team = tovl::team_size(threads, 8.0 * s.features * panel_width);
  std::vector<std::vector<double>> scores = tovl::allocating([&] {
    return std::vector<std::vector<double>>(
        std::size_t(team), std::vector<double>(s.features * panel_width));
  });
  auto width_of = [&](tovl::batch_count p) {
    return uword(std::min<tovl::batch_count>(
        panel_width, n - p * tovl::batch_count(panel_width)));
  };
  auto draw_panel = [&](tovl::batch_count p, tovl::batch_count slot) {
    double* panel =
        slots.data() + std::size_t(slot) * std::size_t(panel_doubles);
    for (uword c = 0; c < width_of(p); ++c) {
      draw(panel + std::size_t(c) * s.subjects);
    }
  };
  auto evaluate_panel = [&](tovl::batch_count p, tovl::batch_count slot,
                            int thread) {
    const uword width = width_of(p);
    double* own = scores[thread].data();
    panel_scores(left.memptr(), s.features, s.subjects,
                 slots.data() + std::size_t(slot) * std::size_t(panel_doubles),
                 width, own);
    // The matrix routines' statistics: maximum from -Inf, sums of powers
    // by two accumulators.
    for (uword c = 0; c < width; ++c) {
      const std::size_t d = std::size_t(p) * panel_width + c;
      const double* column = own + std::size_t(c) * s.features;
      tovl::statistics(
          codes.data(), s.codes, [column](std::int64_t e) { return column[e]; },
          s.features, tovl::matrix_order,
          [&](std::int64_t j, double value) {
            out[d + std::size_t(j) * std::size_t(n)] = value;
          });
    }
  };
  tovl::interrupt_poll poll;
  const double panel_work =
      panel_doubles * (1.0 + double(s.features)) +
      double(panel_width) * double(s.features) * double(s.codes);
  if (tovl::run_batches(0, n_panels, batch, team, panel_work, poll, draw_panel,
                        evaluate_panel) == tovl::batch_stop::interrupted) {
    throw tovl::user_interrupt();
  }
  return kept;
}

}  // namespace

namespace tovl {

SEXP shuffle_null(arma::mat left, arma::mat residuals, arma::mat powers,
                  int n) {
  const shapes s = checked_shapes(left, residuals, "residuals", powers, n);
  // Each draw shuffles the residuals as given, so that a call's draws
  // depend only on the generator: two calls give the draws of one call of
  // their sum, as the rounds of a test need.
  const int n_subjects = int(s.subjects);
  return resampled_null(left, powers, s, n, [&](double* column) {
    std::copy(residuals.begin(), residuals.end(), column);
    double_permute(column, n_subjects);
  });
}

SEXP bootstrap_null(arma::mat left, arma::mat mu, arma::mat powers, int n) {
  const shapes s = checked_shapes(left, mu, "mu", powers, n);
  for (uword i = 0; i < s.subjects; ++i) {
    if (!(mu[i] >= 0.0 && mu[i] <= 1.0)) {
      throw std::invalid_argument("mu must lie in [0, 1]");
    }
  }
  return resampled_null(left, powers, s, n, [&](double* column) {
    // Rf_runif(0, 1)'s value, so that runif(n) < mu reproduces the draw.
    for (uword i = 0; i < s.subjects; ++i) {
      column[i] = (tovl::uniform_below(1.0) < mu[i] ? 1.0 : 0.0) - mu[i];
    }
  });
}

}  // namespace tovl
