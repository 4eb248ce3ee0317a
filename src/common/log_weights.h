// The log weight of an importance-sampling draw from a mixture: minus the
// log-sum-exp of the log ratios q_k(x) / p(x) of its components, shared by
// the normal mixture and the tilted bootstrap.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tovl {

/// Terms this far below the largest add less than a part in 1e17 to the
/// sum of a log-sum-exp, so they are left out.
constexpr double negligible_log_ratio = -40.0;

/// -log(sum_k exp(l[k])) for the K log ratios l (each including its
/// component's log share). The sum starts from the largest term, exp(0) =
/// 1, and adds non-negative terms, so with a component of share pi0 whose
/// ratio is 1 the log weight never exceeds -log(pi0).
inline double minus_log_sum_exp(const double* l, std::size_t K) {
  double top = l[0];
  for (std::size_t k = 1; k < K; ++k) top = std::max(top, l[k]);
  double sum = 0.0;
  for (std::size_t k = 0; k < K; ++k) {
    const double d = l[k] - top;
    if (d > negligible_log_ratio) sum += std::exp(d);
  }
  return -(top + std::log(sum));
}

}  // namespace tovl
