// Importance sampling of the power-sum statistics' tails. R's thread draws
// each z (one uniform picks the component, a normal fill gives the rest);
// the team weighs the draws and forms their statistics; then each power's
// column is ranked by one thread, and the blocks left out for the standard
// error of the adaptive estimate are spread over the team. Every sum runs
// in a fixed order, so the results do not depend on the team's size.
#include "tails/tails.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/arma_failures.h"
#include "common/batches.h"
#include "common/interrupts.h"
#include "common/log_weights.h"
#include "common/normal_fill.h"
#include "common/power_statistics.h"
#include "common/product_powers.h"
#include "common/uniforms.h"
#include "common/unwind.h"

namespace {

using arma::uword;
using tovl::batch_count;

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

/// Linear terms summed together, held in registers over the dimensions:
/// enough independent sums to hide the latency of the additions.
constexpr uword component_block = 16;

/// Linear terms of one sign (lanes) in a block of mirrored pairs: each
/// lane's product feeds both of its components.
constexpr uword pair_block = 8;

/// Components whose log ratios are summed from the same constant and
/// products, in blocks of lanes: lane i writes component first[i] and,
/// when the lanes are pairs, its mirror first[i] + 1. Padding lanes write
/// past the last component, where nothing reads.
struct lanes {
  uword n_lanes = 0;  // padded to whole blocks
  std::vector<uword> first;
  std::vector<double> constant;
  std::vector<double> linear;  // n_lanes values per dimension
};

/// The mixture as the weights need it: log(q_k(z) / phi(z)) is
/// constant_k + sum_j linear(k, j) z_j + sum_j quadratic(c, j) z_j^2, the
/// last only for the components whose variances are not all 1 ("curved").
/// A component followed by its mirror, N(-mu, diag(sd^2)) with the same sd
/// and share, has the same constant and the negated linear terms, so the
/// two are formed as a pair: adding -(mu_j z_j) is adding (-mu_j) z_j.
struct mixture {
  uword n_dims = 0;
  uword n_components = 0;
  std::vector<double> cumulative;  // shares summed in component order
  lanes pairs;
  lanes singles;
  std::vector<uword> curved;      // components with some sd other than 1
  std::vector<double> quadratic;  // curved.size() values per dimension
  // Centred components whose sds hold along the columns of a rotation R
  // (z = R (sd * x)): their quadratic terms are in y = R'z.
  std::vector<uword> turned;
  std::vector<const double*> turn;       // R of each, n_dims x n_dims
  std::vector<double> turned_quadratic;  // n_dims values per turned one
  std::vector<int> turn_of;              // per component: -1 or its index
  const arma::mat* means = nullptr;
  const arma::mat* sds = nullptr;
};

/// True when component k + 1 mirrors component k.
bool mirrored(const arma::mat& means, const arma::mat& sds,
              const arma::mat& shares, const arma::mat& rotation_of, uword k) {
  if (k + 1 >= means.n_cols || shares[k] != shares[k + 1]) return false;
  if (rotation_of[k] != rotation_of[k + 1]) return false;
  for (uword j = 0; j < means.n_rows; ++j) {
    if (means.at(j, k + 1) != -means.at(j, k) ||
        sds.at(j, k + 1) != sds.at(j, k)) {
      return false;
    }
  }
  return true;
}

/// The lanes of components `ks` with their constants, padded by `block`
/// lanes that write to component `spare`.
lanes make_lanes(const std::vector<uword>& ks,
                 const std::vector<double>& constant,
                 const std::vector<double>& linear, uword K, uword r,
                 uword block, uword spare) {
  lanes out;
  out.n_lanes = (ks.size() + block - 1) / block * block;
  const uword L = out.n_lanes;
  out.first.assign(L, spare);
  out.constant.assign(L, 0.0);
  out.linear.assign(std::size_t(L) * r, 0.0);
  for (uword i = 0; i < ks.size(); ++i) {
    const uword k = ks[i];
    out.first[i] = k;
    out.constant[i] = constant[k];
    for (uword j = 0; j < r; ++j) {
      out.linear[std::size_t(j) * L + i] = linear[std::size_t(j) * K + k];
    }
  }
  return out;
}

mixture make_mixture(const arma::mat& means, const arma::mat& sds,
                     const arma::mat& shares, const arma::mat& rotations,
                     const arma::mat& rotation_of) {
  mixture m;
  m.n_dims = means.n_rows;
  m.n_components = means.n_cols;
  m.means = &means;
  m.sds = &sds;
  const uword K = m.n_components, r = m.n_dims;
  m.cumulative.resize(K);
  std::vector<double> constant(K), linear(std::size_t(K) * r);
  double total = 0.0;
  m.turn_of.assign(K, -1);
  for (uword k = 0; k < K; ++k) {
    total += shares[k];
    m.cumulative[k] = total;
    double c = std::log(shares[k]);
    bool curved = false;
    const int rotation = int(rotation_of[k]) - 1;
    for (uword j = 0; j < r; ++j) {
      const double mu = means.at(j, k), sd = sds.at(j, k);
      const double precision = 1.0 / (sd * sd);
      linear[std::size_t(j) * K + k] = mu * precision;
      c -= 0.5 * (mu * mu) * precision + std::log(sd);
      curved = curved || sd != 1.0;
    }
    constant[k] = c;
    if (rotation >= 0) {
      // Centred, so its linear terms are 0 along any rotation.
      m.turn_of[k] = int(m.turned.size());
      m.turned.push_back(k);
      m.turn.push_back(rotations.colptr(uword(rotation) * r));
      for (uword j = 0; j < r; ++j) {
        const double sd = sds.at(j, k);
        m.turned_quadratic.push_back(0.5 * (1.0 - 1.0 / (sd * sd)));
      }
    } else if (curved) {
      m.curved.push_back(k);
    }
  }
  std::vector<uword> paired, single;
  for (uword k = 0; k < K; ++k) {
    if (mirrored(means, sds, shares, rotation_of, k)) {
      paired.push_back(k++);
    } else {
      single.push_back(k);
    }
  }
  m.pairs = make_lanes(paired, constant, linear, K, r, pair_block, K);
  m.singles = make_lanes(single, constant, linear, K, r, component_block, K);
  const uword C = m.curved.size();
  m.quadratic.resize(std::size_t(C) * r);
  for (uword c = 0; c < C; ++c) {
    for (uword j = 0; j < r; ++j) {
      const double sd = sds.at(j, m.curved[c]);
      m.quadratic[std::size_t(j) * C + c] = 0.5 * (1.0 - 1.0 / (sd * sd));
    }
  }
  return m;
}

/// Draws z from the mixture into out[0..r): the component by one uniform,
/// then mean + sd * (a normal fill), turned by the component's rotation if
/// it has one (`scratch`, r values). R's thread only.
void draw_from(const mixture& m, double* out, double* scratch) {
  const double u = tovl::unit_uniform() * m.cumulative.back();
  const uword k = std::min<uword>(
      std::upper_bound(m.cumulative.begin(), m.cumulative.end(), u) -
          m.cumulative.begin(),
      m.n_components - 1);
  tovl::normal_fill(out, m.n_dims);
  const int t = m.turn_of[k];
  if (t >= 0) {
    const double* R = m.turn[std::size_t(t)];
    const uword r = m.n_dims;
    for (uword j = 0; j < r; ++j) scratch[j] = m.sds->at(j, k) * out[j];
    for (uword i = 0; i < r; ++i) {
      double acc = 0.0;
      for (uword j = 0; j < r; ++j)
        acc += R[std::size_t(j) * r + i] * scratch[j];
      out[i] = acc;
    }
    return;
  }
  for (uword j = 0; j < m.n_dims; ++j) {
    out[j] = m.means->at(j, k) + m.sds->at(j, k) * out[j];
  }
}

/// What one thread needs to weigh a draw and form its statistics.
struct draw_workspace {
  std::vector<double> log_ratio;  // log(share_k q_k(z) / phi(z))
  std::vector<double> squares;    // curved components' quadratic terms
  std::vector<double> scores;     // factor * z
  std::vector<double> sums;       // sums of whole powers, ascending
};

/// log(phi(z) / q(z)) by log-sum-exp. The sum starts from the largest
/// term, exp(0) = 1, and adds non-negative terms, so for a mixture with a
/// share pi0 of N(0, I) the log weight never exceeds -log(pi0).
double log_weight(const mixture& m, const double* z, draw_workspace& ws) {
  const uword K = m.n_components, C = m.curved.size();
  double* l = ws.log_ratio.data();
  // Each component's sum still runs over j in order from its constant, so
  // no bit depends on the blocks.
  const lanes& pairs = m.pairs;
  for (uword i0 = 0; i0 < pairs.n_lanes; i0 += pair_block) {
    double a[pair_block], b[pair_block];
#pragma GCC unroll 8
    for (uword q = 0; q < pair_block; ++q) {
      a[q] = b[q] = pairs.constant[i0 + q];
    }
    const double* row = pairs.linear.data() + i0;
    for (uword j = 0; j < m.n_dims; ++j, row += pairs.n_lanes) {
      const double zj = z[j];
#pragma GCC unroll 8
      for (uword q = 0; q < pair_block; ++q) {
        const double t = row[q] * zj;
        a[q] += t;
        b[q] -= t;
      }
    }
    for (uword q = 0; q < pair_block; ++q) {
      l[pairs.first[i0 + q]] = a[q];
      l[pairs.first[i0 + q] + 1] = b[q];
    }
  }
  const lanes& singles = m.singles;
  for (uword i0 = 0; i0 < singles.n_lanes; i0 += component_block) {
    double a[component_block];
#pragma GCC unroll 16
    for (uword q = 0; q < component_block; ++q) {
      a[q] = singles.constant[i0 + q];
    }
    const double* row = singles.linear.data() + i0;
    for (uword j = 0; j < m.n_dims; ++j, row += singles.n_lanes) {
      const double zj = z[j];
#pragma GCC unroll 16
      for (uword q = 0; q < component_block; ++q) a[q] += row[q] * zj;
    }
    for (uword q = 0; q < component_block; ++q) l[singles.first[i0 + q]] = a[q];
  }
  if (C > 0) {
    double* q = ws.squares.data();
    std::fill(q, q + C, 0.0);
    for (uword j = 0; j < m.n_dims; ++j) {
      const double* row = m.quadratic.data() + std::size_t(j) * C;
      const double zz = z[j] * z[j];
      for (uword c = 0; c < C; ++c) q[c] += row[c] * zz;
    }
    for (uword c = 0; c < C; ++c) l[m.curved[c]] += q[c];
  }
  const uword r = m.n_dims;
  for (std::size_t t = 0; t < m.turned.size(); ++t) {
    const double* R = m.turn[t];
    const double* half = m.turned_quadratic.data() + t * r;
    double q = 0.0;
    for (uword i = 0; i < r; ++i) {
      const double* column = R + std::size_t(i) * r;
      double y = 0.0;
      for (uword j = 0; j < r; ++j) y += column[j] * z[j];
      q += half[i] * (y * y);
    }
    l[m.turned[t]] += q;
  }
  return tovl::minus_log_sum_exp(l, K);
}

/// |T_g| of each segment of u = factor * z (consecutive rows, `segments`
/// their counts) for every power code, into row i of `magnitudes`: segment
/// s's power g in column s * p + g.
void statistics(const arma::mat& factor, const arma::mat& powers,
                const tovl::power_plan& plan,
                const std::vector<uword>& segments, const double* z,
                draw_workspace& ws, arma::mat& magnitudes, uword i) {
  const uword k = factor.n_rows;
  double* u = ws.scores.data();
  // Blocks of scores held in registers over j, each still summed from 0.0
  // over j in order.
  uword e0 = 0;
  for (; e0 + component_block <= k; e0 += component_block) {
    double a[component_block] = {};
    for (uword j = 0; j < factor.n_cols; ++j) {
      const double* column = factor.colptr(j) + e0;
      const double zj = z[j];
#pragma GCC unroll 16
      for (uword b = 0; b < component_block; ++b) a[b] += column[b] * zj;
    }
#pragma GCC unroll 16
    for (uword b = 0; b < component_block; ++b) u[e0 + b] = a[b];
  }
  std::fill(u + e0, u + k, 0.0);
  for (uword j = 0; j < factor.n_cols; ++j) {
    const double* column = factor.colptr(j);
    const double zj = z[j];
    for (uword e = e0; e < k; ++e) u[e] += column[e] * zj;
  }
  const uword p = powers.n_rows;
  const double* v = u;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    tovl::planned_magnitudes(plan, powers, v, segments[s], ws.sums.data(),
                             magnitudes, i, uword(s) * p);
    v += segments[s];
  }
}

/// A draw's magnitude and number, ordered from the most extreme; NaN ranks
/// as the least extreme, and equal magnitudes keep the draws' order.
struct ranked_draw {
  double value;
  std::uint32_t draw;
  std::uint32_t block;  // of the jackknife
};

/// The block number of no draw: nothing is left out.
constexpr std::uint32_t no_block = std::numeric_limits<std::uint32_t>::max();

/// One power's draws from the most extreme, their weights and the running
/// sums of their weights and squared weights in that order.
struct ranked_column {
  std::vector<ranked_draw> order;
  std::vector<double> weight;
  std::vector<double> weight_sum;
  std::vector<double> square_sum;
};

/// Walks a ranked column from the most extreme draw and hands each run of
/// equal magnitudes, as [first, last], to `run` with the sum of the weights
/// through its end, leaving out the draws of block `left_out`, for as long
/// as that sum is at most `limit`.
template <class Run>
void walk_runs(const ranked_column& col, std::uint32_t left_out, double limit,
               Run&& run) {
  const std::size_t n = col.order.size();
  double sum = 0.0;
  std::size_t first = 0;
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (col.order[pos].block != left_out) sum += col.weight[pos];
    if (pos + 1 == n || col.order[pos + 1].value != col.order[pos].value) {
      if (sum > limit) return;
      run(first, pos, sum);
      first = pos + 1;
    }
  }
}

/// A column of n draws, sized on R's thread so that the team never
/// allocates.
ranked_column column_of(uword n) {
  return tovl::allocating([&] {
    return ranked_column{std::vector<ranked_draw>(n), std::vector<double>(n),
                         std::vector<double>(n), std::vector<double>(n)};
  });
}

/// A draw of a column as the radix sort moves it: ascending keys are
/// descending magnitudes.
struct keyed_draw {
  std::uint64_t key;
  std::uint32_t draw;
};

/// The key of a magnitude: its bits made to ascend with the value, then
/// reversed; -0 counts as 0, as the comparison does.
inline std::uint64_t descending_key(double value) {
  const double v = value + 0.0;
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const std::uint64_t sign = std::uint64_t(1) << 63;
  return ~(bits & sign ? ~bits : bits | sign);
}

/// Digits of the radix sort: six passes of 11 bits cover the key.
constexpr int radix_bits = 11;
constexpr int radix_passes = 6;
constexpr std::size_t radix_buckets = std::size_t(1) << radix_bits;

/// A thread's room for sorting a column of n draws.
struct sort_space {
  std::vector<keyed_draw> keys, scratch;
  std::vector<std::uint32_t> counts;  // radix_passes * radix_buckets
};

sort_space sort_space_of(uword n) {
  return tovl::allocating([&] {
    return sort_space{std::vector<keyed_draw>(n), std::vector<keyed_draw>(n),
                      std::vector<std::uint32_t>(radix_passes * radix_buckets)};
  });
}

/// Sorts keys[0..n) by key, equal keys keeping their order (a stable
/// least-significant-digit radix sort, passes whose digit is the same for
/// every draw skipped).
void radix_sort(sort_space& space, std::size_t n) {
  std::fill(space.counts.begin(), space.counts.end(), 0u);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t key = space.keys[i].key;
    for (int d = 0; d < radix_passes; ++d) {
      ++space.counts[d * radix_buckets +
                     ((key >> (d * radix_bits)) & (radix_buckets - 1))];
    }
  }
  for (int d = 0; d < radix_passes; ++d) {
    std::uint32_t* count = space.counts.data() + d * radix_buckets;
    const int shift = d * radix_bits;
    if (count[(space.keys[0].key >> shift) & (radix_buckets - 1)] == n) {
      continue;
    }
    std::uint32_t start = 0;
    for (std::size_t b = 0; b < radix_buckets; ++b) {
      const std::uint32_t c = count[b];
      count[b] = start;
      start += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const keyed_draw& k = space.keys[i];
      space.scratch[count[(k.key >> shift) & (radix_buckets - 1)]++] = k;
    }
    std::swap(space.keys, space.scratch);
  }
}

/// Ranks column g: the draws by descending magnitude, NaN as the least
/// extreme, equal magnitudes in draw order, with the running sums of their
/// weights and squared weights.
void rank_column(const arma::mat& magnitudes, uword g,
                 const std::vector<double>& weights,
                 const std::vector<std::uint32_t>& blocks, sort_space& space,
                 ranked_column& col) {
  const uword n = magnitudes.n_rows;
  const double* column = magnitudes.colptr(g);
  const auto value_of = [&](uword i) {
    const double a = column[i];
    return std::isnan(a) ? -std::numeric_limits<double>::infinity() : a;
  };
  for (uword i = 0; i < n; ++i) {
    space.keys[i] = {descending_key(value_of(i)), std::uint32_t(i)};
  }
  if (n > 0) radix_sort(space, n);
  double sum = 0.0, squares = 0.0;
  for (uword pos = 0; pos < n; ++pos) {
    const std::uint32_t d = space.keys[pos].draw;
    col.order[pos] = {value_of(d), d, blocks[d]};
    const double w = weights[d];
    col.weight[pos] = w;
    sum += w;
    squares += w * w;
    col.weight_sum[pos] = sum;
    col.square_sum[pos] = squares;
  }
}

/// The number of draws at least as extreme as `threshold`.
std::size_t count_at_least(const ranked_column& col, double threshold) {
  return std::partition_point(
             col.order.begin(), col.order.end(),
             [&](const ranked_draw& d) { return d.value >= threshold; }) -
         col.order.begin();
}

/// Runs body(t, thread) for t in [0, n) on up to `team` threads, R's
/// thread asking R for an interrupt before each of its tasks.
template <class Body>
void on_team(batch_count n, int team, tovl::interrupt_poll& poll, Body&& body) {
  if (tovl::interrupted_by_columns(n, team, poll, body))
    throw tovl::user_interrupt();
}

/// The adaptive estimate without the draws of block `left_out` (none when
/// it is no block): the weighted share of kept draws whose smallest tail
/// over the powers is at most the smallest observed tail, both among the
/// kept draws. Tails grow along a ranked column, so each column is walked
/// only while its tail is at most the observed one. `in` is one flag per
/// draw of scratch.
double adaptive_estimate(const std::vector<ranked_column>& cols,
                         const std::vector<std::size_t>& at_least,
                         const std::vector<double>& weights,
                         const std::vector<std::uint32_t>& blocks,
                         std::uint32_t left_out, std::vector<char>& in) {
  double observed = std::numeric_limits<double>::infinity();
  for (std::size_t g = 0; g < cols.size(); ++g) {
    const ranked_column& col = cols[g];
    double tail = 0.0;
    for (std::size_t pos = 0; pos < at_least[g]; ++pos) {
      if (col.order[pos].block != left_out) tail += col.weight[pos];
    }
    observed = std::min(observed, tail);
  }
  std::fill(in.begin(), in.end(), 0);
  for (const ranked_column& col : cols) {
    walk_runs(col, left_out, observed,
              [&](std::size_t first, std::size_t last, double) {
                for (std::size_t pos = first; pos <= last; ++pos) {
                  in[col.order[pos].draw] = 1;
                }
              });
  }
  // Summed in draw order, whichever column flagged a draw.
  double hit = 0.0, total = 0.0;
  for (std::size_t d = 0; d < weights.size(); ++d) {
    if (blocks[d] == left_out) continue;
    total += 1.0;
    if (in[d]) hit += weights[d];
  }
  return hit / total;
}

}  // namespace

std::vector<arma::uword> segment_rows(const arma::mat& segments,
                                      arma::uword n_rows, const char* name,
                                      const char* of) {
  std::vector<uword> rows;
  uword total = 0;
  for (uword s = 0; s < segments.n_elem; ++s) {
    const double c = segments[s];
    if (!(c >= 1.0 && c <= double(n_rows)) || c != std::floor(c)) {
      refuse(std::string(name) + " must be positive whole row counts");
    }
    rows.push_back(uword(c));
    total += uword(c);
  }
  if (rows.empty() || total != n_rows) {
    refuse(std::string(name) + " must add up to the rows of " + of);
  }
  return rows;
}

Rcpp::List tail_draws(arma::mat factor, arma::mat powers, arma::mat means,
                      arma::mat sds, arma::mat shares, int n_draws,
                      arma::mat observed, int n_groups, arma::mat segments,
                      arma::mat rotations, arma::mat rotation_of) {
  const uword r = factor.n_cols, p = powers.n_rows;
  if (factor.n_rows == 0 || r == 0) refuse("factor must not be empty");
  if (p == 0 || powers.n_cols == 0) refuse("powers must not be empty");
  const std::vector<uword> rows =
      segment_rows(segments, factor.n_rows, "segments", "the scores");
  if (observed.n_elem != p * rows.size()) {
    refuse("observed must have one value per power and segment");
  }
  if (means.n_rows != r || means.n_cols == 0) {
    refuse("means must have one row per column of factor");
  }
  if (sds.n_rows != means.n_rows || sds.n_cols != means.n_cols) {
    refuse("sds must have the shape of means");
  }
  if (shares.n_elem != means.n_cols) refuse("shares must have one per mean");
  if (!means.is_finite()) refuse("means must be finite");
  if (!sds.is_finite() || arma::any(arma::vectorise(sds) <= 0.0)) {
    refuse("sds must be positive and finite");
  }
  if (!shares.is_finite() || arma::any(arma::vectorise(shares) <= 0.0) ||
      std::fabs(arma::accu(shares) - 1.0) > 1e-9) {
    refuse("shares must be positive and sum to 1");
  }
  if (n_groups < 2 || n_draws < n_groups) {
    refuse("n_groups must be at least 2 and at most n_draws");
  }
  if (rotations.n_rows != r || rotations.n_cols % r != 0 ||
      !rotations.is_finite()) {
    refuse("rotations must be finite r x r blocks, r the columns of factor");
  }
  if (rotation_of.n_elem != means.n_cols) {
    refuse("rotation_of must have one per mean");
  }
  for (uword k = 0; k < rotation_of.n_elem; ++k) {
    const double t = rotation_of[k];
    if (!(t >= 0.0 && t <= double(rotations.n_cols / r)) ||
        t != std::floor(t)) {
      refuse("rotation_of must number a rotation (or be 0)");
    }
    if (t > 0.0 && arma::any(means.col(k) != 0.0)) {
      refuse("a turned component must be centred");
    }
  }
  const int threads = tovl::requested_threads();
  const uword n = uword(n_draws);
  const mixture mix = make_mixture(means, sds, shares, rotations, rotation_of);
  const tovl::power_plan plan = tovl::plan_powers(powers);
  arma::mat magnitudes = tovl::zero_matrix(n, p * rows.size());
  std::vector<double> turn_scratch(r);
  std::vector<double> log_weights =
      tovl::allocating([&] { return std::vector<double>(n); });
  tovl::interrupt_poll poll;

  // Draws on R's thread, weights and statistics on the team.
  const batch_count batch = tovl::batch_size(8.0 * r);
  std::vector<double> drawn = tovl::allocating(
      [&] { return std::vector<double>(2 * std::size_t(batch) * r); });
  const double item_work = double(mix.n_components) * (double(r) + 8.0) +
                           double(mix.turned.size()) * double(r) * double(r) +
                           double(factor.n_elem) +
                           double(p) * double(factor.n_rows) * 8.0;
  draw_workspace one;
  one.log_ratio.resize(mix.n_components + 2);  // padding lanes write past K
  one.squares.resize(mix.curved.size());
  one.scores.resize(factor.n_rows);
  one.sums.resize(plan.whole.size());
  const double one_bytes = 8.0 * (mix.n_components + factor.n_rows);
  std::vector<draw_workspace> team = tovl::allocating([&] {
    return std::vector<draw_workspace>(
        std::size_t(tovl::team_for(threads, one_bytes)), one);
  });
  auto draw = [&](batch_count, batch_count slot) {
    draw_from(mix, drawn.data() + slot * r, turn_scratch.data());
  };
  auto evaluate = [&](batch_count i, batch_count slot, int t) {
    const double* z = drawn.data() + slot * r;
    log_weights[i] = log_weight(mix, z, team[t]);
    statistics(factor, powers, plan, rows, z, team[t], magnitudes, uword(i));
  };
  if (tovl::run_batches(0, n, batch, int(team.size()), item_work, poll, draw,
                        evaluate) == tovl::batch_stop::interrupted) {
    throw tovl::user_interrupt();
  }
  return weighted_tails(magnitudes, log_weights, observed, n_groups);
}

Rcpp::List weighted_tails(const arma::mat& magnitudes,
                          const std::vector<double>& log_weights,
                          const arma::mat& observed, int n_groups) {
  const uword n = magnitudes.n_rows, p = magnitudes.n_cols;
  if (observed.n_elem != p) refuse("observed must have one value per power");
  if (log_weights.size() != n) refuse("one log weight per draw is needed");
  if (n_groups < 2 || n < uword(n_groups)) {
    refuse("n_groups must be at least 2 and at most n_draws");
  }
  const int threads = tovl::requested_threads();
  tovl::interrupt_poll poll;
  std::vector<double> weights =
      tovl::allocating([&] { return std::vector<double>(n); });
  for (uword i = 0; i < n; ++i) weights[i] = std::exp(log_weights[i]);
  // The jackknife's consecutive blocks of draws.
  std::vector<std::uint32_t> blocks =
      tovl::allocating([&] { return std::vector<std::uint32_t>(n); });
  for (uword i = 0; i < n; ++i) {
    blocks[i] = std::uint32_t((double(i) * n_groups) / double(n));
  }

  // Each power's column ranked, one column per thread.
  std::vector<ranked_column> cols;
  for (uword g = 0; g < p; ++g) cols.push_back(column_of(n));
  const double sort_work = double(n) * (2.0 + radix_passes);
  const int rank_team =
      tovl::team_for(threads, 32.0 * n, sort_work * double(p), batch_count(p));
  std::vector<sort_space> spaces;
  for (int t = 0; t < rank_team; ++t) spaces.push_back(sort_space_of(n));
  on_team(batch_count(p), rank_team, poll, [&](batch_count g, int t) {
    rank_column(magnitudes, uword(g), weights, blocks, spaces[t], cols[g]);
  });

  arma::mat tail = tovl::zero_matrix(p, 1), tail_se = tovl::zero_matrix(p, 1);
  std::vector<std::size_t> at_least(p);
  for (uword g = 0; g < p; ++g) {
    const std::size_t c = count_at_least(cols[g], observed[g]);
    at_least[g] = c;
    if (c == 0) continue;
    const double mean = cols[g].weight_sum[c - 1] / double(n);
    const double second = cols[g].square_sum[c - 1] / double(n);
    tail[g] = mean;
    tail_se[g] =
        n > 1 ? std::sqrt(std::max(0.0, second - mean * mean) / double(n - 1))
              : 0.0;
  }

  // The adaptive estimate, and again without each block of draws.
  std::vector<char> in = tovl::allocating([&] { return std::vector<char>(n); });
  const double adaptive =
      adaptive_estimate(cols, at_least, weights, blocks, no_block, in);
  std::vector<double> without(n_groups);
  const int jack_team =
      tovl::team_for(threads, double(n), double(n) * double(p) * n_groups,
                     batch_count(n_groups));
  std::vector<std::vector<char>> scratch = tovl::allocating([&] {
    return std::vector<std::vector<char>>(std::size_t(jack_team), in);
  });
  on_team(batch_count(n_groups), jack_team, poll, [&](batch_count h, int t) {
    without[h] = adaptive_estimate(cols, at_least, weights, blocks,
                                   std::uint32_t(h), scratch[t]);
  });
  double mean_without = 0.0;
  for (double v : without) mean_without += v;
  mean_without /= double(n_groups);
  double spread = 0.0;
  for (double v : without) spread += (v - mean_without) * (v - mean_without);
  const double adaptive_se =
      std::sqrt(spread * double(n_groups - 1) / double(n_groups));

  // Where each power's tail falls to the smallest observed one: the least
  // extreme magnitude whose tail is at most that (the most extreme when
  // none is).
  double smallest_tail = std::numeric_limits<double>::infinity();
  for (uword g = 0; g < p; ++g) {
    const double s =
        at_least[g] == 0 ? 0.0 : cols[g].weight_sum[at_least[g] - 1];
    smallest_tail = std::min(smallest_tail, s);
  }
  arma::mat levels = tovl::zero_matrix(p, 1);
  for (uword g = 0; g < p; ++g) {
    double level = cols[g].order[0].value;
    walk_runs(cols[g], no_block, smallest_tail,
              [&](std::size_t, std::size_t last, double) {
                level = cols[g].order[last].value;
              });
    levels[g] = level;
  }

  Rcpp::List out;
  tovl::unwind_protect([&] {
    out = Rcpp::List::create(Rcpp::Named("tail") = tail,
                             Rcpp::Named("tail_se") = tail_se,
                             Rcpp::Named("adaptive") = adaptive,
                             Rcpp::Named("adaptive_se") = adaptive_se,
                             Rcpp::Named("levels") = levels,
                             Rcpp::Named("log_weights") = log_weights);
    return R_NilValue;
  });
  return out;
}
