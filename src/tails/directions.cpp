// Each step of the objective and gradient is the one R takes for the same
// expression: products by the BLAS (R's own quick look for values that may
// not be finite sends those to a long double sum instead), powers by R_pow,
// sums in long double from 0.
#include "tails/directions.h"

#include <R_ext/Applic.h>
#include <R_ext/Arith.h>
#include <R_ext/BLAS.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/r_arithmetic.h"

namespace {

using tovl::may_be_non_finite;
using tovl::r_sum;

/// A matrix of n_rows x n_cols in column order.
struct matrix {
  const double* values;
  int n_rows, n_cols;
  double at(int i, int j) const {
    return values[i + std::size_t(j) * std::size_t(n_rows)];
  }
};

/// out[0..m) = a * x (transposed: a' * x), as R's %*% (crossprod) forms it.
void product(const matrix& a, bool transposed, const double* x, double* out) {
  int n_rows = a.n_rows, n_cols = a.n_cols;
  const int m = transposed ? n_cols : n_rows;
  const int length = transposed ? n_rows : n_cols;
  if (may_be_non_finite(a.values, n_rows * n_cols) ||
      may_be_non_finite(x, length)) {
    for (int i = 0; i < m; ++i) {
      long double sum = 0.0;
      for (int j = 0; j < length; ++j) {
        sum += (transposed ? a.at(j, i) : a.at(i, j)) * x[j];
      }
      out[i] = double(sum);
    }
    return;
  }
  const char trans = transposed ? 'T' : 'N';
  const double one = 1.0, zero = 0.0;
  const int step = 1;
  F77_CALL(dgemv)
  (&trans, &n_rows, &n_cols, &one, a.values, &n_rows, x, &step, &zero, out,
   &step FCONE);
}

/// R's log: -Inf at 0, NaN below.
double r_log(double x) {
  return x > 0 ? std::log(x) : x == 0 ? R_NegInf : R_NaN;
}

/// The search's state: the point last evaluated, its scores and their sum
/// of powers, which the gradient at that point reuses.
struct search {
  matrix factor;
  double g;
  std::vector<double> at, scores, powered, squares, back;
  double total = 0.0;
  bool evaluated = false;
  bool left_finite = false;
};

double objective(int n, double* z, void* ex) {
  search& s = *static_cast<search*>(ex);
  for (int j = 0; j < n; ++j) {
    if (!std::isfinite(z[j])) s.left_finite = true;
  }
  const int k = s.factor.n_rows;
  product(s.factor, false, z, s.scores.data());
  for (int e = 0; e < k; ++e) s.powered[e] = R_pow(s.scores[e], s.g);
  s.total = r_sum(s.powered.data(), k);
  std::copy(z, z + n, s.at.begin());
  s.evaluated = true;
  for (int j = 0; j < n; ++j) s.squares[j] = z[j] * z[j];
  return -(r_log(std::fabs(s.total)) -
           s.g / 2 * r_log(r_sum(s.squares.data(), n)));
}

void gradient(int n, double* z, double* out, void* ex) {
  search& s = *static_cast<search*>(ex);
  bool same = s.evaluated;
  for (int j = 0; same && j < n; ++j) {
    same = std::memcmp(&z[j], &s.at[j], sizeof(double)) == 0;
  }
  if (!same) objective(n, z, ex);
  const int k = s.factor.n_rows;
  for (int e = 0; e < k; ++e) s.powered[e] = R_pow(s.scores[e], s.g - 1);
  product(s.factor, true, s.powered.data(), s.back.data());
  for (int j = 0; j < n; ++j) s.squares[j] = z[j] * z[j];
  const double length = r_sum(s.squares.data(), n);
  for (int j = 0; j < n; ++j) {
    out[j] = -(s.g * s.back[j] / s.total - s.g * z[j] / length);
  }
}

}  // namespace

void direction_maximum(const double* factor, int n_rows, int n_cols, double g,
                       double* z) {
  const int r = n_cols;
  if (n_rows <= 0 || r <= 0) {
    throw std::invalid_argument("factor must not be empty");
  }
  // Scaled as R scales it: each value divided by the root of the sum.
  std::vector<double> squares(r);
  for (int j = 0; j < r; ++j) squares[j] = z[j] * z[j];
  const double norm = std::sqrt(r_sum(squares.data(), r));
  for (int j = 0; j < r; ++j) z[j] = z[j] / norm;
  const std::size_t k = std::size_t(n_rows);
  search s{matrix{factor, n_rows, n_cols}, g,
           std::vector<double>(r),         std::vector<double>(k),
           std::vector<double>(k),         std::vector<double>(r),
           std::vector<double>(r)};
  if (!std::isfinite(objective(r, z, &s))) return;
  std::vector<int> mask(r, 1);
  double value = 0.0;
  int fn_count = 0, gr_count = 0, fail = 0;
  vmmin(r, z, &value, objective, gradient, 200, 0, mask.data(), R_NegInf, 1e-10,
        10, &s, &fn_count, &gr_count, &fail);
  if (s.left_finite) {
    throw std::runtime_error("the direction search left the finite numbers");
  }
}
