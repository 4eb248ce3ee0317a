// The matrix routines: simulated and permutation null distributions of
// power-sum statistics. They draw only on R's thread, with Rf_runif's
// arithmetic (common/uniforms.h), inside the generator scope that the entry
// frame keeps open, and report failures as exceptions (Armadillo's wording,
// see common/arma_failures.h). Draw 0 runs alone on R's thread, so every
// failure that depends on the shapes shows there, in its sequential place;
// the other draws are evaluated in batches on a team (common/batches.h),
// into workspaces allocated beforehand, so the team neither allocates nor
// fails.
#include "generators/generators.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/arma_failures.h"
#include "common/batches.h"
#include "common/counts.h"
#include "common/interrupts.h"
#include "common/normal_fill.h"
#include "common/power_statistics.h"
#include "common/result_matrix.h"
#include "common/uniforms.h"
#include "common/unwind.h"
#include "generators/order_pairs.h"

namespace {

using arma::uword;

/// The codes of column 0 of a power matrix, decoded once per call. A matrix
/// with rows but no column has no code to read: read() then fails as
/// Armadillo's element access does, where a routine first reads a code.
class code_column {
 public:
  code_column(const arma::mat& powers, tovl::power_code (*decode)(double))
      : size_(powers.n_rows), unreadable_(size_ > 0 && powers.n_cols == 0) {
    if (unreadable_) return;
    codes_ = tovl::allocating(
        [&] { return std::vector<tovl::power_code>(powers.n_rows); });
    for (uword j = 0; j < powers.n_rows; ++j)
      codes_[j] = decode(powers.at(j, 0));
  }

  const std::vector<tovl::power_code>& read() const {
    if (unreadable_) tovl::arma_failure("Mat::operator(): index out of bounds");
    return codes_;
  }

  /// The number of codes, read or not.
  uword size() const { return size_; }

 private:
  uword size_;
  bool unreadable_;
  std::vector<tovl::power_code> codes_;
};

/// Fails with `empty_message` when one of the codes asks for the maximum
/// of no values, as the first such code would.
void check_maximum_of_none(const tovl::power_code* codes, uword n_codes,
                           uword n_values, const char* empty_message) {
  if (n_values > 0) return;
  for (uword j = 0; j < n_codes; ++j) {
    if (codes[j].kind == tovl::statistic_kind::maximum) {
      tovl::arma_failure(empty_message);
    }
  }
}

/// The statistics of the n values at v for every code, in matrix order,
/// handed over as store(j, value).
template <class Store>
void matrix_statistics(const tovl::power_code* codes, uword n_codes,
                       const double* v, uword n, Store&& store) {
  tovl::statistics(
      codes, n_codes, [v](std::int64_t e) { return v[e]; }, n,
      tovl::matrix_order, store);
}

/// Row i of T0: the statistic of `u` for every power code, in code order.
void fill_statistic_row(const arma::mat& u, const code_column& codes,
                        arma::mat& t0, uword i) {
  // The count is read as signed, as the column loop of the routines does.
  const int n_codes = static_cast<int>(t0.n_cols);
  if (n_codes < 1) return;
  const tovl::power_code* code = codes.read().data();
  check_maximum_of_none(code, uword(n_codes), u.n_elem,
                        "Mat::max(): object has no elements");
  matrix_statistics(
      code, uword(n_codes), u.memptr(), u.n_elem,
      [&](std::int64_t j, double value) { t0.at(i, uword(j)) = value; });
}

/// A routine's result: a list of the (name, value) pairs in order, created
/// with its names at once under unwind protection (R allocates here). Not
/// by appending each name to an empty list: Rcpp finds a new name by
/// throwing and catching an index error whose message it formats, a path
/// that crashed a build with -fno-inline.
template <class... Elements>
Rcpp::List result_list(const Elements&... elements) {
  Rcpp::List out;
  tovl::unwind_protect([&] {
    out = Rcpp::List::create(elements...);
    return R_NilValue;
  });
  return out;
}

/// The slots of drawn items: two batches of `per_item` values each.
template <class T>
std::vector<T> drawn_slots(tovl::batch_count batch, uword per_item) {
  return tovl::allocating(
      [&] { return std::vector<T>(2 * std::size_t(batch) * per_item); });
}

/// What the team of a routine costs, known once draw 0 has sized its
/// workspace: the bytes of one workspace and the cheap steps of one draw.
struct draw_cost {
  double workspace_bytes;
  double item_work;
};

/// Runs draws 0 .. n - 1. Draw 0 runs alone on R's thread in `first`, so
/// every failure that depends on the shapes shows there, in its sequential
/// place, and the workspace takes its sizes; `cost()` then says what the
/// team costs. The other draws run in batches, each thread of the team in
/// its own copy of `first`. Throws tovl::user_interrupt on Ctrl-C.
template <class Workspace, class Draw, class Evaluate, class Cost>
void run_draws(int n, tovl::batch_count batch, int threads, Workspace& first,
               tovl::interrupt_poll& poll, Draw&& draw, Evaluate&& evaluate,
               Cost&& cost) {
  draw(0, 0);
  evaluate(0, 0, first);
  const draw_cost team_cost = cost();
  std::vector<Workspace> team = tovl::allocating([&] {
    return std::vector<Workspace>(
        std::size_t(tovl::team_for(threads, team_cost.workspace_bytes)), first);
  });
  auto evaluate_in_team = [&](tovl::batch_count i, tovl::batch_count slot,
                              int t) { evaluate(i, slot, team[t]); };
  if (tovl::run_batches(1, n, batch, int(team.size()), team_cost.item_work,
                        poll, draw,
                        evaluate_in_team) == tovl::batch_stop::interrupted) {
    throw tovl::user_interrupt();
  }
}

/// The workspace of one simulated draw: the scores factor * z (and, for a
/// family of weightings, one weighting's scores).
struct simulation_workspace {
  arma::mat z;
  arma::mat u;
  arma::mat scaled;
};

/// The workspace of one permutation: the ordered pairs, the permuted copy
/// of y and the product.
struct permutation_workspace {
  std::vector<tovl::order_pair> pairs;
  arma::mat permuted;
  arma::mat u;
};

/// Fills `copy` with the rows of `y` in the order of the keys drawn for
/// them (row r's key at keys[r]): row i of the copy is the row that the
/// ordering of the pairs puts at position i. An empty `y` gives zeros.
void row_shuffle(const arma::mat& y, const std::int32_t* keys,
                 permutation_workspace& ws) {
  tovl::ensure_shape(ws.permuted, y.n_rows, y.n_cols);
  if (y.n_elem == 0) return;
  if (ws.pairs.size() != y.n_rows) {
    ws.pairs = tovl::allocating(
        [&] { return std::vector<tovl::order_pair>(y.n_rows); });
  }
  for (uword r = 0; r < y.n_rows; ++r) {
    ws.pairs[r].key = keys[r];
    ws.pairs[r].row = static_cast<std::uint32_t>(r);
  }
  tovl::order_pairs(ws.pairs.data(), ws.pairs.size());
  for (uword c = 0; c < y.n_cols; ++c) {
    for (uword i = 0; i < y.n_rows; ++i) {
      ws.permuted.at(i, c) = y.at(ws.pairs[i].row, c);
    }
  }
}

}  // namespace

namespace {

/// Runs draws 0 .. n_sim - 1 of the scores U = factor * z, z by the normal
/// fill on R's thread, the products on the team: visit(i, ws) takes draw
/// i's workspace once ws.u holds its scores, at a cost of `visit_work`
/// cheap steps.
template <class Visit>
void simulated_scores(const arma::mat& factor, int n_sim, int threads,
                      double visit_work, Visit&& visit) {
  const uword k = factor.n_rows;
  const tovl::batch_count batch = tovl::batch_size(8.0 * k);
  std::vector<double> normals = drawn_slots<double>(batch, k);
  tovl::interrupt_poll poll;
  // With a team, the draws are for other threads.
  const bool shared = threads > 1;
  auto draw = [&](tovl::batch_count, tovl::batch_count slot) {
    tovl::polar_draws(normals.data() + slot * k, k, shared);
  };
  auto evaluate = [&](tovl::batch_count i, tovl::batch_count slot,
                      simulation_workspace& ws) {
    tovl::ensure_shape(ws.z, k, 1);
    tovl::finish_normals(normals.data() + slot * k, ws.z.memptr(), k);
    tovl::product_into(factor, ws.z, ws.u);
    visit(uword(i), ws);
  };
  simulation_workspace first;
  run_draws(n_sim, batch, threads, first, poll, draw, evaluate, [&] {
    return draw_cost{
        8.0 * (first.z.n_elem + first.u.n_elem + first.scaled.n_elem),
        double(k) * double(k) + visit_work};
  });
}

}  // namespace

extern "C" Rcpp::List calcT0sim(arma::mat factor, arma::mat powers, int n_sim) {
  if (n_sim < 0) throw std::invalid_argument("n_sim must not be negative");
  const int threads = tovl::requested_threads();
  const uword k = factor.n_rows;
  tovl::result_matrix results(uword(n_sim), powers.n_rows);
  arma::mat& t0 = results.matrix();
  if (n_sim > 0) {
    const code_column codes(powers, tovl::decode_power);
    simulated_scores(factor, n_sim, threads, double(k) * double(powers.n_rows),
                     [&](uword i, simulation_workspace& ws) {
                       fill_statistic_row(ws.u, codes, t0, i);
                     });
  }
  return result_list(Rcpp::Named("T0") = results);
}

Rcpp::List simulate_family(arma::mat factor, arma::mat scales, arma::mat powers,
                           int n_sim) {
  if (n_sim < 0) throw std::invalid_argument("n_sim must not be negative");
  const uword k = factor.n_rows, n_members = scales.n_cols;
  if (factor.n_cols != k) throw std::invalid_argument("factor must be square");
  if (scales.n_rows != k || n_members == 0 || !scales.is_finite()) {
    throw std::invalid_argument(
        "scales must be finite, one row per score and a column per weighting");
  }
  if (k == 0 || powers.n_cols != 1) {
    throw std::invalid_argument("factor and powers must not be empty");
  }
  const int threads = tovl::requested_threads();
  const uword p = powers.n_rows;
  tovl::result_matrix results(uword(n_sim), p * n_members);
  arma::mat& t0 = results.matrix();
  if (n_sim > 0) {
    const code_column codes(powers, tovl::decode_power);
    // Each weighting's scores by one product per score of the first's: a
    // scale of 1 keeps every bit of calcT0sim's.
    simulated_scores(factor, n_sim, threads,
                     double(k) * double(n_members) * (1.0 + double(p)),
                     [&](uword i, simulation_workspace& ws) {
                       tovl::ensure_shape(ws.scaled, k, 1);
                       for (uword w = 0; w < n_members; ++w) {
                         const double* scale = scales.colptr(w);
                         for (uword e = 0; e < k; ++e)
                           ws.scaled[e] = scale[e] * ws.u[e];
                         matrix_statistics(codes.read().data(), p,
                                           ws.scaled.memptr(), k,
                                           [&](std::int64_t j, double value) {
                                             t0.at(i, w * p + uword(j)) = value;
                                           });
                       }
                     });
  }
  return result_list(Rcpp::Named("T0") = results);
}

extern "C" Rcpp::List calcT0(arma::mat left, arma::mat y, arma::mat powers,
                             int n_perm) {
  // Refused before T0 exists: read as a row count it would ask for a
  // matrix of nearly 2^32 rows.
  if (n_perm < 0) throw std::invalid_argument("n_perm must not be negative");
  const int threads = tovl::requested_threads();
  tovl::result_matrix results(uword(n_perm), powers.n_rows);
  arma::mat& t0 = results.matrix();
  if (n_perm > 0) {
    const code_column codes(powers, tovl::decode_power);
    // One key per row, none when y has no element.
    const uword n_keys = y.n_elem == 0 ? 0 : y.n_rows;
    const tovl::batch_count batch = tovl::batch_size(4.0 * n_keys);
    std::vector<std::int32_t> keys = drawn_slots<std::int32_t>(batch, n_keys);
    tovl::interrupt_poll poll;
    auto draw = [&](tovl::batch_count, tovl::batch_count slot) {
      std::int32_t* out = keys.data() + slot * n_keys;
      for (uword r = 0; r < n_keys; ++r) {
        out[r] = static_cast<std::int32_t>(tovl::uniform_below(32767.0));
      }
    };
    auto evaluate = [&](tovl::batch_count i, tovl::batch_count slot,
                        permutation_workspace& ws) {
      row_shuffle(y, keys.data() + slot * n_keys, ws);
      tovl::product_into(left, ws.permuted, ws.u);
      fill_statistic_row(ws.u, codes, t0, uword(i));
    };
    permutation_workspace first;
    run_draws(n_perm, batch, threads, first, poll, draw, evaluate, [&] {
      return draw_cost{
          8.0 * first.pairs.size() + 8.0 * first.permuted.n_elem +
              8.0 * first.u.n_elem,
          double(y.n_rows) * (32.0 + double(y.n_cols) * double(left.n_rows))};
    });
  }
  return result_list(Rcpp::Named("T0") = results);
}

namespace {

/// The workspace of one grouped simulation: the normal values, the
/// intermediate product, the scores, the scores by group and the group
/// statistics.
struct grouped_workspace {
  arma::mat normals;
  arma::mat partial;
  arma::mat scores;
  arma::mat by_group;
  arma::mat group_stat;

  double bytes() const {
    return 8.0 * (normals.n_elem + partial.n_elem + scores.n_elem +
                  by_group.n_elem + group_stat.n_elem);
  }
};

/// ws.scores = left * normals * right, grouped so that the intermediate
/// product is the smaller one (32-bit element counts, ties going to
/// left * normals first).
void simulated_scores(const arma::mat& left, const arma::mat& normals,
                      const arma::mat& right, grouped_workspace& ws) {
  const uword first_left = left.n_rows * normals.n_cols;
  const uword first_right = normals.n_rows * right.n_cols;
  if (first_left <= first_right) {
    tovl::product_into(left, normals, ws.partial);
    tovl::product_into(ws.partial, right, ws.scores);
  } else {
    tovl::product_into(normals, right, ws.partial);
    tovl::product_into(left, ws.partial, ws.scores);
  }
}

/// ws.by_group = the scores with one column per group, so that each
/// group's scores are contiguous; magnitudes when `magnitudes` is set.
void scores_by_group(bool magnitudes, grouped_workspace& ws) {
  tovl::ensure_shape(ws.by_group, ws.scores.n_cols, ws.scores.n_rows);
  // Armadillo's transpose indexes element (k, 0) of a k x 0 matrix, so an
  // empty block only takes the transposed shape.
  if (ws.scores.is_empty()) return;
  ws.by_group = ws.scores.t();
  if (magnitudes) {
    for (uword e = 0; e < ws.by_group.n_elem; ++e) {
      ws.by_group[e] = std::fabs(ws.by_group[e]);
    }
  }
}

/// Inner codes whose group statistics are formed together: the columns
/// of a simulation's group_stat.
constexpr uword inner_codes_at_once = 16;

/// group_stat(t, c) = the statistic of group t's scores (column t of
/// `by_group`) for inner code j + c, c < count; all codes of a group in one
/// pass over its scores.
void group_statistics(const arma::mat& by_group, const tovl::power_code* code,
                      uword count, arma::mat& group_stat) {
  for (uword t = 0; t < by_group.n_cols; ++t) {
    // Column t by pointer arithmetic: no scores give no column memory.
    matrix_statistics(code, count, by_group.memptr() + t * by_group.n_rows,
                      by_group.n_rows, [&](std::int64_t c, double value) {
                        group_stat.at(t, uword(c)) = value;
                      });
  }
}

/// Row i of T0: for inner code j and outer code k, the two-accumulator sum
/// of pow(group statistic, h) at column j * n_outer + k. The outer codes
/// are exponents only, so 0 counts the groups.
void simulation_statistics(const arma::mat& by_group, const code_column& inner,
                           const code_column& outer, arma::mat& group_stat,
                           arma::mat& t0, uword i) {
  const uword n_outer = outer.size();
  if (n_outer == 0) return;
  for (uword j = 0; j < inner.size(); j += inner_codes_at_once) {
    const uword count = std::min(inner_codes_at_once, inner.size() - j);
    const tovl::power_code* code = inner.read().data() + j;
    // The failures a code at a time would meet, in its order: a maximum of
    // no scores at each inner code, then the outer codes read.
    for (uword c = 0; c < count; ++c) {
      if (by_group.n_cols > 0) {
        check_maximum_of_none(code + c, 1, by_group.n_rows,
                              "max(): object has no elements");
      }
      outer.read();
    }
    group_statistics(by_group, code, count, group_stat);
    for (uword c = 0; c < count; ++c) {
      // Column c by pointer arithmetic: no groups give no column memory.
      matrix_statistics(outer.read().data(), n_outer,
                        group_stat.memptr() + c * group_stat.n_rows,
                        group_stat.n_rows, [&](std::int64_t k, double value) {
                          // Checked: the 32-bit statistic index wraps for
                          // huge code counts.
                          tovl::element(t0, i, (j + c) * n_outer + uword(k)) =
                              value;
                        });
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

/// Lowers `held` to `value` when that is smaller, from any thread.
void lower_to(std::atomic<tovl::count_t>& held, tovl::count_t value) {
  tovl::count_t seen = held.load(std::memory_order_relaxed);
  while (value < seen &&
         !held.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

/// The number of simulations i with min_obs > sim_min(i) / n_sim, where
/// sim_min(i) is the smallest over statistics of the number of other
/// simulations whose magnitude is strictly larger. The statistics are
/// counted on the team, one column at a time per thread; the smallest count
/// is the same whichever column lowers it first.
int simulations_below(const arma::mat& t0, double min_obs, int n_sim,
                      int threads, tovl::interrupt_poll& poll) {
  if (n_sim <= 0) return 0;
  const uword n = t0.n_rows;
  std::vector<std::atomic<tovl::count_t>> sim_min = tovl::allocating(
      [&] { return std::vector<std::atomic<tovl::count_t>>(n); });
  for (uword i = 0; i < n; ++i) sim_min[i].store(n_sim);
  const int team = tovl::team_for_counting(threads, n, t0.n_cols);
  std::vector<std::vector<double>> sorted = tovl::allocating([&] {
    return std::vector<std::vector<double>>(std::size_t(team),
                                            std::vector<double>(n));
  });
  const bool interrupted = tovl::interrupted_by_columns(
      t0.n_cols, team, poll, [&](tovl::batch_count s, int thread) {
        tovl::count_larger_magnitudes(
            t0.colptr(uword(s)), n, sorted[thread].data(),
            [&](tovl::count_t i, tovl::count_t larger) {
              lower_to(sim_min[i], larger);
            });
      });
  if (interrupted) throw tovl::user_interrupt();
  int below = 0;
  for (uword i = 0; i < n; ++i) {
    if (min_obs > double(sim_min[i].load()) / double(n_sim)) ++below;
  }
  return below;
}

}  // namespace

extern "C" Rcpp::List calcT0simM2(arma::mat left, arma::mat right,
                                  arma::mat inner_powers,
                                  arma::mat outer_powers, int n_sim,
                                  int abs_flag, arma::mat t_obs) {
  if (n_sim < 0) throw std::invalid_argument("n_sim must not be negative");
  const int threads = tovl::requested_threads();
  const uword n_groups = left.n_rows;
  const uword n_stat = inner_powers.n_rows * outer_powers.n_rows;
  arma::mat t0 = tovl::zero_matrix(uword(n_sim), n_stat);
  tovl::interrupt_poll poll;
  if (n_sim > 0) {
    // The size rule of the normals matrix, whose values live in the drawn
    // slots.
    tovl::check_matrix_size(n_groups, right.n_rows);
    const uword per_draw = n_groups * right.n_rows;
    const code_column inner(inner_powers, tovl::decode_power);
    const code_column outer(outer_powers, tovl::decode_exponent);
    const tovl::batch_count batch = tovl::batch_size(8.0 * per_draw);
    std::vector<double> normals = drawn_slots<double>(batch, per_draw);
    const bool shared = threads > 1;
    auto draw = [&](tovl::batch_count, tovl::batch_count slot) {
      tovl::polar_draws(normals.data() + slot * per_draw, per_draw, shared);
    };
    auto evaluate = [&](tovl::batch_count i, tovl::batch_count slot,
                        grouped_workspace& ws) {
      tovl::ensure_shape(ws.normals, n_groups, right.n_rows);
      tovl::finish_normals(normals.data() + slot * per_draw,
                           ws.normals.memptr(), per_draw);
      simulated_scores(left, ws.normals, right, ws);
      scores_by_group(abs_flag == 1, ws);
      simulation_statistics(ws.by_group, inner, outer, ws.group_stat, t0,
                            uword(i));
    };
    grouped_workspace first;
    first.group_stat = tovl::zero_matrix(
        n_groups,
        std::max<uword>(1, std::min(inner_codes_at_once, inner_powers.n_rows)));
    run_draws(n_sim, batch, threads, first, poll, draw, evaluate, [&] {
      return draw_cost{first.bytes(),
                       first.bytes() / 8.0 *
                           double(std::max<uword>(1, inner_powers.n_rows))};
    });
  }
  const arma::mat pvs = observed_pvalues(t0, t_obs, n_sim);
  const double min_obs = smallest_pvalue(pvs);
  const int minp = simulations_below(t0, min_obs, n_sim, threads, poll);
  return result_list(Rcpp::Named("Pvs") = pvs, Rcpp::Named("minp") = minp);
}
