// The cross product of a set's features after the covariates are projected
// out, the core of a score covariance, as one compiled step: R's LINPACK
// residuals (dqrrsd) and R's cross product (dsyrk, or a long double sum
// when values may not be finite), so that the bits are those of
// crossprod(qr.resid(qr, x)); its square-root factor from R's eigen
// decomposition; and the whitening factor of a Cholesky factor. Draws
// nothing; allocates only through R.
#ifndef TOVL_SETS_COVARIANCE_H
#define TOVL_SETS_COVARIANCE_H

#include <Rinternals.h>

namespace tovl {

/// crossprod(qr.resid(decomposition, x * weights)) for the n x m double
/// matrix `x`, its rows multiplied by `weights` (n doubles; NULL for none),
/// and the LINPACK decomposition of an n-row matrix given by its `qr`,
/// `qraux` and `rank`; named by the columns of x, as crossprod names it.
SEXP residual_crossprod(SEXP qr, SEXP qraux, SEXP rank, SEXP x, SEXP weights);

/// A factor F with F F' = V for the symmetric finite n x n double matrix
/// `v`, from its eigen decomposition as eigen(v, symmetric = TRUE) forms it
/// (LAPACK's dsyevr with the workspace it asks for, values in decreasing
/// order): vectors * rep(sqrt(pmax(values, 0)), each = n).
SEXP covariance_factor(SEXP v);

/// T = R'^-1 for the upper triangle of the n x n double matrix `r` (R, a
/// Cholesky factor of S = R'R, whose lower triangle is not read), so that
/// T'T = S^-1; T is lower triangular. A zero on the diagonal is an error.
SEXP whitening_factor(SEXP r);

}  // namespace tovl

#endif
