// The resampling routines. Each draw is a vector of subject values made on
// R's thread in draw order (a shuffle, or Bernoulli outcomes less their
// means, possibly from tilted probabilities); the team forms the scores of
// a panel of draws at once, their statistics and, for tilted draws, their
// weights. Every score is a sum from 0.0 over the subjects in order, so
// its bits depend neither on the panel, the team nor the BLAS, and an R
// loop over the subjects reproduces it.
#include "generators/resampling.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/arma_failures.h"
#include "common/batches.h"
#include "common/interrupts.h"
#include "common/log_weights.h"
#include "common/power_statistics.h"
#include "common/randomisation.h"
#include "common/uniforms.h"
#include "common/unwind.h"
#include "tails/tails.h"

namespace {

using arma::uword;

/// Draws per panel: enough that one pass over `left` serves many draws,
/// while a panel of subject values stays within 4 MB.
uword panel_width(uword subjects) {
  return subjects <= (uword(1) << 14) ? 32 : 8;
}

/// Rows of `left` taken eight at a time (a tile, two sets of lanes),
/// subjects in order.
constexpr uword tile_rows = 8;

/// Subjects per step of the product: a tile's values and a panel's for
/// them stay in the fastest caches while every draw of the panel is added.
constexpr uword subject_step = 256;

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

// Where the loader picks a function's version by the processor, the
// product also comes in 256-bit lanes: the same operations, so the same
// bits (without fused multiply-adds, which the flags forbid). Not under
// ThreadSanitizer, whose runtime is not up when the loader picks.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVL_THREAD_SANITIZER
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOVL_THREAD_SANITIZER
#endif
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && \
    !defined(TOVL_THREAD_SANITIZER)
#define TOVL_WIDE_LANES __attribute__((target_clones("avx2", "default")))
#else
#define TOVL_WIDE_LANES
#endif

/// Four doubles, added and multiplied lane by lane (each lane an IEEE
/// double operation, as in scalar code).
typedef double lanes __attribute__((vector_size(4 * sizeof(double))));

/// The rows of left (m x n) packed tile by tile: tile t holds rows
/// 8t .. 8t + 7 of subject i at [(t * n + i) * 8], rows past m zero.
std::vector<double> packed_tiles(const arma::mat& left) {
  const uword m = left.n_rows, n = left.n_cols;
  const uword tiles = (m + tile_rows - 1) / tile_rows;
  std::vector<double> packed = tovl::allocating([&] {
    return std::vector<double>(std::size_t(tiles) * n * tile_rows, 0.0);
  });
  for (uword i = 0; i < n; ++i) {
    const double* column = left.colptr(i);
    for (uword j = 0; j < m; ++j) {
      packed[(std::size_t(j / tile_rows) * n + i) * tile_rows + j % tile_rows] =
          column[j];
    }
  }
  return packed;
}

/// scores(:, c) = left * panel(:, c) for c < width (left packed by
/// packed_tiles, the panel n x a multiple of 4 columns), draw c's scores
/// at scores + c * rows, rows = the tiles' rows. Each entry is summed from
/// 0.0 over i = 0 .. n - 1 in order, as a plain loop would: the subjects
/// come in steps, and every step adds to the sums the last one left. A
/// tile's two halves against four draws make eight independent sums, enough
/// to keep the adder busy while each waits for the one before.
TOVL_WIDE_LANES
void panel_scores(const double* packed, uword m, uword n, const double* panel,
                  uword width, double* scores) {
  const uword tiles = (m + tile_rows - 1) / tile_rows;
  const std::size_t rows = std::size_t(tiles) * tile_rows;
  std::fill(scores, scores + rows * ((width + 3) / 4 * 4), 0.0);
  for (uword first = 0; first < n; first += subject_step) {
    const uword end = std::min(n, first + subject_step);
    for (uword t = 0; t < tiles; ++t) {
      const double* tile = packed + std::size_t(t) * n * tile_rows;
      for (uword c = 0; c < width; c += 4) {
        double* s = scores + std::size_t(c) * rows + std::size_t(t) * tile_rows;
        double* s1 = s + rows;
        double* s2 = s1 + rows;
        double* s3 = s2 + rows;
        lanes a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy(&a0, s, sizeof(lanes));
        std::memcpy(&a1, s1, sizeof(lanes));
        std::memcpy(&a2, s2, sizeof(lanes));
        std::memcpy(&a3, s3, sizeof(lanes));
        std::memcpy(&b0, s + 4, sizeof(lanes));
        std::memcpy(&b1, s1 + 4, sizeof(lanes));
        std::memcpy(&b2, s2 + 4, sizeof(lanes));
        std::memcpy(&b3, s3 + 4, sizeof(lanes));
        const double* v0 = panel + std::size_t(c) * n;
        const double* v1 = v0 + n;
        const double* v2 = v1 + n;
        const double* v3 = v2 + n;
        for (uword i = first; i < end; ++i) {
          lanes low, high;
          std::memcpy(&low, tile + std::size_t(i) * tile_rows, sizeof(lanes));
          std::memcpy(&high, tile + std::size_t(i) * tile_rows + 4,
                      sizeof(lanes));
          const double x0 = v0[i], x1 = v1[i], x2 = v2[i], x3 = v3[i];
          a0 += low * x0;
          b0 += high * x0;
          a1 += low * x1;
          b1 += high * x1;
          a2 += low * x2;
          b2 += high * x2;
          a3 += low * x3;
          b3 += high * x3;
        }
        std::memcpy(s, &a0, sizeof(lanes));
        std::memcpy(s1, &a1, sizeof(lanes));
        std::memcpy(s2, &a2, sizeof(lanes));
        std::memcpy(s3, &a3, sizeof(lanes));
        std::memcpy(s + 4, &b0, sizeof(lanes));
        std::memcpy(s1 + 4, &b1, sizeof(lanes));
        std::memcpy(s2 + 4, &b2, sizeof(lanes));
        std::memcpy(s3 + 4, &b3, sizeof(lanes));
      }
    }
  }
}

/// The threads that form panels' scores, each holding one panel's.
int panel_team(const shapes& s) {
  return tovl::team_for(tovl::requested_threads(),
                        8.0 * s.features * panel_width(s.subjects));
}

/// Runs n draws in panels: draw(d, column) writes draw d's subject values
/// on R's thread, in draw order; the team forms each panel's scores and
/// hands draw d's m scores to visit(d, scores, thread), which costs
/// `visit_work` cheap steps.
template <class Draw, class Visit>
void run_panels(const arma::mat& left, const shapes& s, int n,
                double visit_work, Draw&& draw, Visit&& visit) {
  const uword width = panel_width(s.subjects);
  const tovl::batch_count n_panels = (tovl::batch_count(n) + width - 1) / width;
  if (n_panels == 0) return;
  const double panel_doubles = double(s.subjects) * width;
  // No more slots than panels: a small call should not clear 32 MB.
  const tovl::batch_count batch =
      std::min(n_panels, tovl::batch_size(8.0 * panel_doubles));
  // Zeros: the columns of a last, narrower panel are multiplied unused.
  std::vector<double> slots = tovl::allocating([&] {
    return std::vector<double>(
        2 * std::size_t(batch) * std::size_t(panel_doubles), 0.0);
  });
  const std::vector<double> packed = packed_tiles(left);
  const std::size_t rows =
      std::size_t((s.features + tile_rows - 1) / tile_rows) * tile_rows;
  const int team = panel_team(s);
  std::vector<std::vector<double>> scores = tovl::allocating([&] {
    return std::vector<std::vector<double>>(std::size_t(team),
                                            std::vector<double>(rows * width));
  });
  auto width_of = [&](tovl::batch_count p) {
    return uword(
        std::min<tovl::batch_count>(width, n - p * tovl::batch_count(width)));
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
    const uword drawn = width_of(p);
    double* own = scores[thread].data();
    panel_scores(packed.data(), s.features, s.subjects,
                 slots.data() + std::size_t(slot) * std::size_t(panel_doubles),
                 drawn, own);
    for (uword c = 0; c < drawn; ++c) {
      visit(std::size_t(p) * width + c, own + std::size_t(c) * rows, thread);
    }
  };
  tovl::interrupt_poll poll;
  const double panel_work =
      panel_doubles * (1.0 + double(s.features)) + double(width) * visit_work;
  if (tovl::run_batches(0, n_panels, batch, team, panel_work, poll, draw_panel,
                        evaluate_panel) == tovl::batch_stop::interrupted) {
    throw tovl::user_interrupt();
  }
}

/// The power codes of column 0 of `powers`.
std::vector<tovl::power_code> power_codes(const arma::mat& powers) {
  std::vector<tovl::power_code> codes(powers.n_rows);
  for (uword j = 0; j < powers.n_rows; ++j)
    codes[j] = tovl::decode_power(powers.at(j, 0));
  return codes;
}

/// Runs n draws whose statistics fill the returned n x (slices x
/// weightings x codes) matrix. `slices` are the row counts of consecutive
/// slices of left (the features of one set each), `scales` a column per
/// weighting with one row per row of left. Column (q * weightings + w) *
/// codes + j holds power code j of scales(:, w) % the scores of slice q's
/// rows: codes vary fastest, then weightings, then slices, so that one
/// draw serves every weighting of several sets, and a slice's columns are
/// those of a call with its rows alone (a scale of 1 keeps every bit).
template <class Draw>
SEXP resampled_null(const arma::mat& left, const arma::mat& powers,
                    const arma::mat& scales, const arma::mat& slices,
                    const shapes& s, int n, Draw&& draw) {
  const uword n_members = scales.n_cols;
  if (scales.n_rows != s.features || n_members == 0 || !scales.is_finite()) {
    throw std::invalid_argument(
        "scales must be finite, one row per score and a column per weighting");
  }
  const std::vector<uword> rows =
      segment_rows(slices, s.features, "slices", "left");
  const std::size_t columns = rows.size() * n_members * s.codes;
  if (columns > std::size_t(INT_MAX)) {
    throw std::invalid_argument("more than 2147483647 statistics per draw");
  }
  SEXP t0 = tovl::unwind_protect(
      [&] { return Rf_allocMatrix(REALSXP, n, int(columns)); });
  Rcpp::RObject kept(t0);
  double* out = REAL(t0);
  const std::vector<tovl::power_code> codes = power_codes(powers);
  std::vector<std::vector<double>> scaled = tovl::allocating([&] {
    return std::vector<std::vector<double>>(std::size_t(panel_team(s)),
                                            std::vector<double>(s.features));
  });
  // The matrix routines' statistics: maximum from -Inf, sums of powers by
  // two accumulators.
  run_panels(
      left, s, n, double(s.features) * double(s.codes + 1) * n_members,
      std::forward<Draw>(draw),
      [&](std::size_t d, const double* column, int thread) {
        double* v = scaled[std::size_t(thread)].data();
        std::size_t first = 0, start = 0;
        for (std::size_t q = 0; q < rows.size(); ++q) {
          const double* slice = column + start;
          for (uword w = 0; w < n_members; ++w) {
            const double* scale = scales.colptr(w) + start;
            for (uword e = 0; e < rows[q]; ++e) v[e] = scale[e] * slice[e];
            tovl::statistics(
                codes.data(), s.codes, [v](std::int64_t e) { return v[e]; },
                rows[q], tovl::matrix_order,
                [&](std::int64_t j, double value) {
                  out[d + (first + std::size_t(j)) * std::size_t(n)] = value;
                });
            first += s.codes;
          }
          start += rows[q];
        }
      });
  return kept;
}

/// Subject i's draw: 1 when its uniform lies below p[i], else 0, less
/// mu[i]. Rf_runif(0, 1)'s value, so that runif(n) < p reproduces it.
void bernoulli_draw(const double* p, const arma::mat& mu, double* column) {
  for (uword i = 0; i < mu.n_rows; ++i) {
    column[i] = (tovl::uniform_below(1.0) < p[i] ? 1.0 : 0.0) - mu[i];
  }
}

void check_probabilities(const arma::mat& p, const char* name) {
  for (uword i = 0; i < p.n_elem; ++i) {
    if (!(p[i] >= 0.0 && p[i] <= 1.0)) {
      throw std::invalid_argument(std::string(name) + " must lie in [0, 1]");
    }
  }
}

/// The tilts as the weights need them: component k has the log share
/// plus constant `offset[k]` and the coefficients `linear` column k, so
/// that log(share_k * ratio_k) = offset[k] + linear(:, k)' scores.
struct tilt_mixture {
  std::vector<double> cumulative;  // shares summed in component order
  std::vector<double> offset;
};

tilt_mixture make_tilts(const arma::mat& constants, const arma::mat& shares) {
  tilt_mixture t;
  double total = 0.0;
  for (uword k = 0; k < shares.n_elem; ++k) {
    total += shares[k];
    t.cumulative.push_back(total);
    t.offset.push_back(std::log(shares[k]) + constants[k]);
  }
  return t;
}

/// log(p(y) / q(y)) of a draw with scores `scores`, by log-sum-exp. The sum
/// starts from the largest term, exp(0) = 1, and adds non-negative terms,
/// so with an untilted component of share pi0 (offset log(pi0), no linear
/// part) the log weight never exceeds -log(pi0).
double tilt_log_weight(const tilt_mixture& t, const arma::mat& linear,
                       const double* scores, double* l) {
  const uword m = linear.n_rows, K = linear.n_cols;
  for (uword k = 0; k < K; ++k) {
    const double* c = linear.colptr(k);
    double acc = t.offset[k];
    for (uword j = 0; j < m; ++j) acc += c[j] * scores[j];
    l[k] = acc;
  }
  return tovl::minus_log_sum_exp(l, K);
}

}  // namespace

namespace tovl {

SEXP shuffle_null(arma::mat left, arma::mat residuals, arma::mat powers, int n,
                  arma::mat scales, arma::mat slices) {
  const shapes s = checked_shapes(left, residuals, "residuals", powers, n);
  // Each draw shuffles the residuals as given, so that a call's draws
  // depend only on the generator: two calls give the draws of one call of
  // their sum, as the rounds of a test need.
  const int n_subjects = int(s.subjects);
  return resampled_null(left, powers, scales, slices, s, n,
                        [&](double* column) {
                          std::copy(residuals.begin(), residuals.end(), column);
                          double_permute(column, n_subjects);
                        });
}

SEXP bootstrap_null(arma::mat left, arma::mat mu, arma::mat powers, int n,
                    arma::mat scales, arma::mat slices) {
  const shapes s = checked_shapes(left, mu, "mu", powers, n);
  check_probabilities(mu, "mu");
  return resampled_null(
      left, powers, scales, slices, s, n,
      [&](double* column) { bernoulli_draw(mu.memptr(), mu, column); });
}

Rcpp::List tilted_bootstrap(arma::mat left, arma::mat mu,
                            arma::mat probabilities, arma::mat linear,
                            arma::mat constants, arma::mat shares,
                            arma::mat powers, int n, arma::mat observed,
                            int n_groups, arma::mat segments) {
  const shapes s = checked_shapes(left, mu, "mu", powers, n);
  const std::vector<uword> rows =
      segment_rows(segments, s.features, "segments", "the scores");
  check_probabilities(mu, "mu");
  const uword K = probabilities.n_cols;
  if (K == 0 || probabilities.n_rows != s.subjects) {
    throw std::invalid_argument(
        "probabilities must have one row per subject and a column per tilt");
  }
  check_probabilities(probabilities, "probabilities");
  if (linear.n_rows != s.features || linear.n_cols != K ||
      !linear.is_finite()) {
    throw std::invalid_argument(
        "linear must be finite, one row per feature and a column per tilt");
  }
  if (constants.n_elem != K || !constants.is_finite()) {
    throw std::invalid_argument("constants must be finite, one per tilt");
  }
  if (shares.n_elem != K || !shares.is_finite() ||
      arma::any(arma::vectorise(shares) <= 0.0) ||
      std::fabs(arma::accu(shares) - 1.0) > 1e-9) {
    throw std::invalid_argument("shares must be positive and sum to 1");
  }
  if (s.codes == 0) throw std::invalid_argument("powers must not be empty");
  if (observed.n_elem != s.codes * rows.size()) {
    throw std::invalid_argument(
        "observed must have one value per power and segment");
  }
  if (n_groups < 2 || n < n_groups) {
    throw std::invalid_argument(
        "n_groups must be at least 2 and at most n_draws");
  }
  const tilt_mixture tilts = make_tilts(constants, shares);
  const std::vector<tovl::power_code> codes = power_codes(powers);
  arma::mat magnitudes = tovl::zero_matrix(uword(n), s.codes * rows.size());
  std::vector<double> log_weights =
      tovl::allocating([&] { return std::vector<double>(std::size_t(n)); });
  const int team = panel_team(s);
  std::vector<std::vector<double>> ratios = tovl::allocating([&] {
    return std::vector<std::vector<double>>(std::size_t(team),
                                            std::vector<double>(K));
  });
  // A uniform picks the tilt, then each subject's uniform its outcome.
  auto draw = [&](double* column) {
    const double u = tovl::unit_uniform() * tilts.cumulative.back();
    const uword k = std::min<uword>(
        std::upper_bound(tilts.cumulative.begin(), tilts.cumulative.end(), u) -
            tilts.cumulative.begin(),
        K - 1);
    bernoulli_draw(probabilities.colptr(k), mu, column);
  };
  auto visit = [&](std::size_t d, const double* scores, int thread) {
    log_weights[d] =
        tilt_log_weight(tilts, linear, scores, ratios[thread].data());
    const double* v = scores;
    for (std::size_t g = 0; g < rows.size(); ++g) {
      const uword column = uword(g) * s.codes;
      tovl::statistics(
          codes.data(), s.codes, [v](std::int64_t e) { return v[e]; }, rows[g],
          tovl::matrix_order,
          [&](std::int64_t j, double value) {
            magnitudes.at(uword(d), column + uword(j)) = std::fabs(value);
          });
      v += rows[g];
    }
  };
  run_panels(left, s, n, double(s.features) * double(s.codes + K), draw, visit);
  return weighted_tails(magnitudes, log_weights, observed, n_groups);
}

}  // namespace tovl
