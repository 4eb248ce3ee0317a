// qr.resid copies its arguments into .Fortran and back, and crossprod
// allocates again; here each weighted column passes through one column of
// scratch into the residuals, formed by the LINPACK call that qr.resid's
// routine makes for each column, and multiplied by the same BLAS routine,
// the lower triangle mirrored from the upper one as R does.
#include "sets/covariance.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <R_ext/Linpack.h>

#include <cmath>
#include <cstddef>

#include "common/r_arithmetic.h"

namespace {

/// The n x m shape of the double matrix `x`; anything else is an error.
void matrix_shape(SEXP x, const char* what, int& n, int& m) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || TYPEOF(dim) != INTSXP || Rf_length(dim) != 2) {
    Rf_error("%s must be a double matrix", what);
  }
  n = INTEGER(dim)[0];
  m = INTEGER(dim)[1];
}

/// z = x'x for the n x m matrix x, as R's crossprod(x) forms it.
void symmetric_crossprod(const double* x, int n, int m, double* z) {
  const std::size_t rows = std::size_t(n), cols = std::size_t(m);
  if (n == 0 || m == 0) {
    for (std::size_t e = 0; e < cols * cols; ++e) z[e] = 0;
    return;
  }
  if (tovl::may_be_non_finite(x, rows * cols)) {
    for (std::size_t i = 0; i < cols; ++i) {
      for (std::size_t j = 0; j <= i; ++j) {
        long double sum = 0.0;
        for (std::size_t k = 0; k < rows; ++k) {
          sum += x[k + i * rows] * x[k + j * rows];
        }
        z[j + i * cols] = z[i + j * cols] = double(sum);
      }
    }
    return;
  }
  const double one = 1.0, zero = 0.0;
  F77_CALL(dsyrk)
  ("U", "T", &m, &n, &one, x, &n, &zero, z, &m FCONE FCONE);
  for (std::size_t i = 1; i < cols; ++i) {
    for (std::size_t j = 0; j < i; ++j) z[i + cols * j] = z[j + cols * i];
  }
}

/// crossprod's dimnames of x'x: the column names of x on both sides (with
/// the name of that dimension, if any), or none.
void name_crossprod(SEXP x, SEXP z) {
  SEXP names = Rf_getAttrib(x, R_DimNamesSymbol);
  if (Rf_isNull(names) || Rf_isNull(VECTOR_ELT(names, 1))) return;
  SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(dimnames, 0, VECTOR_ELT(names, 1));
  SET_VECTOR_ELT(dimnames, 1, VECTOR_ELT(names, 1));
  SEXP dimension = Rf_getAttrib(names, R_NamesSymbol);
  if (!Rf_isNull(dimension)) {
    SEXP both = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(both, 0, STRING_ELT(dimension, 1));
    SET_STRING_ELT(both, 1, STRING_ELT(dimension, 1));
    Rf_setAttrib(dimnames, R_NamesSymbol, both);
    UNPROTECT(1);
  }
  Rf_setAttrib(z, R_DimNamesSymbol, dimnames);
  UNPROTECT(1);
}

}  // namespace

namespace tovl {

SEXP residual_crossprod(SEXP qr, SEXP qraux, SEXP rank, SEXP x, SEXP weights) {
  int n = 0, m = 0, n_qr = 0, p = 0;
  matrix_shape(x, "x", n, m);
  matrix_shape(qr, "qr", n_qr, p);
  int k = Rf_asInteger(rank);
  if (n_qr != n) Rf_error("qr must have nrow(x) rows");
  if (k == NA_INTEGER || k < 0 || k > p || TYPEOF(qraux) != REALSXP ||
      Rf_length(qraux) < k) {
    Rf_error("rank and qraux do not fit qr");
  }
  const bool weighted = !Rf_isNull(weights);
  if (weighted && (TYPEOF(weights) != REALSXP || Rf_length(weights) != n)) {
    Rf_error("weights must be nrow(x) doubles");
  }
  const std::size_t rows = std::size_t(n), size = rows * std::size_t(m);
  const double* from = REAL(x);
  const double* w = weighted ? REAL(weights) : nullptr;
  double* residuals =
      reinterpret_cast<double*>(R_alloc(size + 1, sizeof(double)));
  // qr.resid's routine takes the columns one at a time, asking dqrsl for the
  // residuals alone (job 10) and leaving Q'y in the column, so each weighted
  // column is copied into one column of scratch.
  double* y = k > 0
                  ? reinterpret_cast<double*>(R_alloc(rows + 1, sizeof(double)))
                  : nullptr;
  int job = 10, info = 0;
  double unused = 0.0;
  for (std::size_t j = 0; j < std::size_t(m); ++j) {
    const double* column = from + rows * j;
    double* to = k > 0 ? y : residuals + rows * j;
    bool finite = true;
    for (std::size_t i = 0; i < rows; ++i) {
      to[i] = weighted ? column[i] * w[i] : column[i];
      finite = finite && std::isfinite(to[i]);
    }
    // qr.resid's .Fortran call refuses values that are not finite.
    if (k > 0 && !finite) {
      Rf_error("NA/NaN/Inf in foreign function call (arg 5)");
    }
    if (k > 0) {
      F77_CALL(dqrsl)
      (REAL(qr), &n, &n, &k, REAL(qraux), y, &unused, y, &unused,
       residuals + rows * j, &unused, &job, &info);
    }
  }
  SEXP z = PROTECT(Rf_allocMatrix(REALSXP, m, m));
  symmetric_crossprod(residuals, n, m, REAL(z));
  name_crossprod(x, z);
  UNPROTECT(1);
  return z;
}

SEXP covariance_factor(SEXP v) {
  int n = 0, n_cols = 0;
  matrix_shape(v, "v", n, n_cols);
  if (n == 0 || n != n_cols) Rf_error("v must be a non-empty square matrix");
  const std::size_t size = std::size_t(n) * std::size_t(n);
  for (std::size_t e = 0; e < size; ++e) {
    if (!std::isfinite(REAL(v)[e])) Rf_error("v must be finite");
  }
  // La_rs's call: a copy that LAPACK may overwrite, the workspace sizes
  // asked for first, all eigenvalues and vectors.
  double* a = reinterpret_cast<double*>(R_alloc(size, sizeof(double)));
  const double* from = REAL(v);
  for (std::size_t e = 0; e < size; ++e) a[e] = from[e];
  double* values =
      reinterpret_cast<double*>(R_alloc(std::size_t(n), sizeof(double)));
  double* vectors = reinterpret_cast<double*>(R_alloc(size, sizeof(double)));
  int* support =
      reinterpret_cast<int*>(R_alloc(2 * std::size_t(n), sizeof(int)));
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 0, iu = 0;
  int found = 0, info = 0, lwork = -1, liwork = -1, iwork_size = 0;
  double work_size = 0.0;
  F77_CALL(dsyevr)
  ("V", "A", "L", &n, a, &n, &vl, &vu, &il, &iu, &abstol, &found, values,
   vectors, &n, support, &work_size, &lwork, &iwork_size, &liwork,
   &info FCONE FCONE FCONE);
  if (info != 0) {
    Rf_error("error code %d from Lapack routine '%s'", info, "dsyevr");
  }
  lwork = int(work_size);
  liwork = iwork_size;
  double* work =
      reinterpret_cast<double*>(R_alloc(std::size_t(lwork), sizeof(double)));
  int* iwork =
      reinterpret_cast<int*>(R_alloc(std::size_t(liwork), sizeof(int)));
  F77_CALL(dsyevr)
  ("V", "A", "L", &n, a, &n, &vl, &vu, &il, &iu, &abstol, &found, values,
   vectors, &n, support, work, &lwork, iwork, &liwork, &info FCONE FCONE FCONE);
  if (info != 0) {
    Rf_error("error code %d from Lapack routine '%s'", info, "dsyevr");
  }
  // eigen() reverses LAPACK's increasing order.
  SEXP factor = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  double* f = REAL(factor);
  const std::size_t rows = std::size_t(n);
  for (std::size_t j = 0; j < rows; ++j) {
    const std::size_t from_column = rows - 1 - j;
    const double value = values[from_column];
    // pmax(value, 0) keeps a NaN.
    const double root = std::sqrt(0 > value ? 0 : value);
    for (std::size_t i = 0; i < rows; ++i) {
      f[i + rows * j] = vectors[i + rows * from_column] * root;
    }
  }
  UNPROTECT(1);
  return factor;
}

SEXP whitening_factor(SEXP r) {
  int n = 0, n_cols = 0;
  matrix_shape(r, "r", n, n_cols);
  if (n != n_cols) Rf_error("r must be a square matrix");
  const std::size_t rows = std::size_t(n);
  SEXP t = PROTECT(Rf_allocMatrix(REALSXP, n, n));
  double* out = REAL(t);
  if (n > 0) {
    // LAPACK's triangular inverse (a third of the multiply-adds of solving
    // for the identity) of a copy of the upper triangle, then transposed.
    double* a = reinterpret_cast<double*>(R_alloc(rows * rows, sizeof(double)));
    const double* from = REAL(r);
    for (std::size_t e = 0; e < rows * rows; ++e) a[e] = from[e];
    int info = 0;
    F77_CALL(dtrtri)("U", "N", &n, a, &n, &info FCONE FCONE);
    if (info != 0) {
      Rf_error("error code %d from Lapack routine '%s'", info, "dtrtri");
    }
    for (std::size_t j = 0; j < rows; ++j) {
      for (std::size_t i = 0; i < rows; ++i) {
        out[i + rows * j] = i >= j ? a[j + rows * i] : 0.0;
      }
    }
  }
  UNPROTECT(1);
  return t;
}

}  // namespace tovl
