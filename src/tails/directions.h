// The directions where a power's statistic is largest on the unit sphere,
// searched by R's BFGS with the objective and gradient compiled. R's
// headers only: their BLAS declarations are not Armadillo's.
#ifndef TOVL_TAILS_DIRECTIONS_H
#define TOVL_TAILS_DIRECTIONS_H

/// A local maximum of log|T_g(factor * z)| - (g / 2) log|z|^2 by R's BFGS
/// (optim's settings: at most 200 iterations, relative tolerance 1e-10)
/// from the start z[0..n_cols) scaled to unit length, or that unit start
/// when the objective is not finite there, into z; `factor` is n_rows x
/// n_cols in column order. The objective and gradient take every step as
/// the R expressions
///   t <- sum((factor %*% z)^g); -(log(abs(t)) - g / 2 * log(sum(z^2)))
///   -(g * crossprod(factor, (factor %*% z)^(g - 1)) / t - g * z / sum(z^2))
/// do, so the search gives their bits.
void direction_maximum(const double* factor, int n_rows, int n_cols, double g,
                       double* z);

#endif
