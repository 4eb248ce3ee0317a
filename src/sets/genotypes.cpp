// One pass over each column where R's steps took several: colSums of the
// calls and of their values (long double from 0, as colSums adds), the
// filters on the same numbers, then the flipped copy with its missing calls
// counted and filled. Column means are colMeans': the long double sum
// divided in long double, then rounded.
#include "sets/genotypes.h"

#include <Rmath.h>

#include <cmath>
#include <cstddef>

#include "common/r_arithmetic.h"

namespace {

/// The n x m shape of the double matrix `g`; anything else is an error.
void matrix_shape(SEXP g, int& n, int& m) {
  SEXP dim = Rf_getAttrib(g, R_DimSymbol);
  if (TYPEOF(g) != REALSXP || TYPEOF(dim) != INTSXP || Rf_length(dim) != 2) {
    Rf_error("genotypes must be a double matrix");
  }
  n = INTEGER(dim)[0];
  m = INTEGER(dim)[1];
}

/// One logical flag.
bool flag(SEXP x, const char* what) {
  if (TYPEOF(x) != LGLSXP || Rf_length(x) != 1 || LOGICAL(x)[0] == NA_LOGICAL) {
    Rf_error("%s must be TRUE or FALSE", what);
  }
  return LOGICAL(x)[0] != 0;
}

/// A column's observed calls and the sum of their values, as
/// colSums(!is.na(x)) and colSums(x, na.rm = TRUE) give them; with `check`,
/// also the first row (from 1) whose value lies outside [0, 2], missing
/// values aside, where the pass stops (0 when there is none).
struct calls {
  double observed, sum;
  int outside;
};

calls observed_calls(const double* x, int n, bool check) {
  long double sum = 0.0;
  int observed = 0;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    if (check && (x[i] < 0 || x[i] > 2)) return {0, 0, i + 1};
    ++observed;
    sum += x[i];
  }
  return {double(observed), double(sum), 0};
}

/// The result list, its fields in the order of the header.
SEXP result(const char* failure, double at, SEXP genotypes, SEXP kept,
            int n_flipped, double mac, int n_carriers, int n_imputed) {
  const char* names[] = {"failure",    "at",        "genotypes",
                         "kept",       "n_flipped", "mac",
                         "n_carriers", "n_imputed", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(failure));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(at));
  SET_VECTOR_ELT(out, 2, genotypes);
  SET_VECTOR_ELT(out, 3, kept);
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(n_flipped));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(mac));
  SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(n_carriers));
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(n_imputed));
  UNPROTECT(1);
  return out;
}

/// The result of a preparation that failed, with the calls it would impute.
SEXP failed(const char* failure, double at, int n_imputed = 0) {
  SEXP none = PROTECT(Rf_allocVector(INTSXP, 0));
  SEXP out =
      result(failure, at, R_NilValue, none, 0, NA_REAL, NA_INTEGER, n_imputed);
  UNPROTECT(1);
  return out;
}

/// The dimnames of g[, kept] (R's subsetting: row names as they are, the
/// kept columns' names, the names of the dimnames kept), or NULL.
SEXP kept_dimnames(SEXP g, const int* kept, int n_kept) {
  SEXP names = Rf_getAttrib(g, R_DimNamesSymbol);
  if (Rf_isNull(names)) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, VECTOR_ELT(names, 0));
  SEXP columns = VECTOR_ELT(names, 1);
  if (!Rf_isNull(columns)) {
    SEXP picked = Rf_allocVector(STRSXP, n_kept);
    SET_VECTOR_ELT(out, 1, picked);
    for (int c = 0; c < n_kept; ++c) {
      SET_STRING_ELT(picked, c, STRING_ELT(columns, kept[c] - 1));
    }
  }
  Rf_setAttrib(out, R_NamesSymbol, Rf_getAttrib(names, R_NamesSymbol));
  UNPROTECT(1);
  return out;
}

}  // namespace

namespace tovl {

SEXP prepare_genotypes(SEXP g, SEXP dropped, SEXP genotypes, SEXP filters,
                       SEXP minor_allele, SEXP impute) {
  int n = 0, m = 0;
  matrix_shape(g, n, m);
  const bool coded = flag(genotypes, "genotypes");
  const bool flips = flag(minor_allele, "minor_allele");
  const bool imputes = flag(impute, "impute");
  if (TYPEOF(dropped) != LGLSXP || Rf_length(dropped) != m) {
    Rf_error("dropped must be one logical per column");
  }
  if (TYPEOF(filters) != REALSXP || Rf_length(filters) != 4) {
    Rf_error("filters must be four numbers");
  }
  const double* x = REAL(g);
  const int* out = LOGICAL(dropped);
  const double call_rate = REAL(filters)[0], lowest = REAL(filters)[1],
               highest = REAL(filters)[2], least_mac = REAL(filters)[3];
  const std::size_t rows = std::size_t(n);

  // The kept columns, with the frequency, sum and minor allele count of
  // each; for genotypes every column's values are checked first (in
  // storage order, so the first value out of range is the one reported).
  const std::size_t slots = std::size_t(m) + 1;
  int* kept = reinterpret_cast<int*>(R_alloc(slots, sizeof(int)));
  double* frequency = reinterpret_cast<double*>(R_alloc(slots, sizeof(double)));
  double* sums = reinterpret_cast<double*>(R_alloc(slots, sizeof(double)));
  double* mac = reinterpret_cast<double*>(R_alloc(slots, sizeof(double)));
  int n_kept = 0;
  for (int j = 0; j < m; ++j) {
    const double* column = x + rows * std::size_t(j);
    if (!coded) {
      if (out[j] == 0) kept[n_kept++] = j + 1;
      continue;
    }
    const calls c = observed_calls(column, n, true);
    if (c.outside > 0) {
      return failed("range", double(rows) * j + c.outside);
    }
    if (out[j] != 0) continue;
    const double f = c.observed > 0 ? c.sum / (2 * c.observed) : 0;
    const double other = 1 - f;
    const double minor = other < f ? other : f;
    const double count = f <= 0.5 ? c.sum : 2 * c.observed - c.sum;
    if (c.observed > 0 && c.observed >= call_rate * n && minor >= lowest &&
        minor <= highest && count >= least_mac) {
      frequency[n_kept] = f;
      sums[n_kept] = c.sum;
      mac[n_kept] = count;
      kept[n_kept++] = j + 1;
    }
  }
  if (n_kept == 0) return failed("empty", 0);

  // The kept columns, flipped to the minor allele; carriers and missing
  // calls counted on the flipped values.
  SEXP prepared = PROTECT(Rf_allocMatrix(REALSXP, n, n_kept));
  double* y = REAL(prepared);
  char* carrier = R_alloc(rows + 1, 1);
  for (std::size_t i = 0; i < rows; ++i) carrier[i] = 0;
  int* missing = reinterpret_cast<int*>(R_alloc(slots, sizeof(int)));
  bool* flipped = reinterpret_cast<bool*>(R_alloc(slots, sizeof(bool)));
  int n_flipped = 0, n_imputed = 0;
  for (int c = 0; c < n_kept; ++c) {
    const double* from = x + rows * std::size_t(kept[c] - 1);
    double* to = y + rows * std::size_t(c);
    flipped[c] = coded && flips && frequency[c] > 0.5;
    n_flipped += flipped[c];
    int absent = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      to[i] = flipped[c] ? 2 - from[i] : from[i];
      absent += std::isnan(to[i]);
      carrier[i] |= to[i] >= 0.5;
    }
    missing[c] = absent;
    n_imputed += absent;
  }
  if (n_imputed > 0 && !imputes) {
    UNPROTECT(1);
    return failed("missing", 0, n_imputed);
  }

  // The mean of each column's observed calls in its missing ones: the sum
  // of the calls as counted above, or of the flipped calls.
  for (int c = 0; c < n_kept; ++c) {
    if (missing[c] == 0) continue;
    double* to = y + rows * std::size_t(c);
    const calls counted = coded && !flipped[c]
                              ? calls{double(n - missing[c]), sums[c], 0}
                              : observed_calls(to, n, false);
    if (counted.observed == 0) {
      UNPROTECT(1);
      return failed("unobserved", c + 1);
    }
    const double mean = counted.sum / counted.observed;
    for (std::size_t i = 0; i < rows; ++i) {
      if (std::isnan(to[i])) to[i] = mean;
    }
  }
  Rf_setAttrib(prepared, R_DimNamesSymbol, kept_dimnames(g, kept, n_kept));

  SEXP positions = PROTECT(Rf_allocVector(INTSXP, n_kept));
  for (int c = 0; c < n_kept; ++c) INTEGER(positions)[c] = kept[c];
  int n_carriers = 0;
  for (std::size_t i = 0; i < rows; ++i) n_carriers += carrier[i];
  SEXP result_list = result("", 0, prepared, positions, n_flipped,
                            coded ? r_sum(mac, std::size_t(n_kept)) : NA_REAL,
                            coded ? n_carriers : NA_INTEGER, n_imputed);
  UNPROTECT(2);
  return result_list;
}

SEXP beta_weights(SEXP g, SEXP shapes) {
  int n = 0, m = 0;
  matrix_shape(g, n, m);
  if (TYPEOF(shapes) != REALSXP || Rf_length(shapes) != 2) {
    Rf_error("shapes must be two numbers");
  }
  const double a = REAL(shapes)[0], b = REAL(shapes)[1];
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  for (int j = 0; j < m; ++j) {
    const double* x = REAL(g) + std::size_t(n) * std::size_t(j);
    long double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += x[i];
    const double f = double(sum / n) / 2;
    // pmin(f, 1 - f) and ifelse(minor > 0, dbeta(minor, a, b), 0).
    const double other = 1 - f;
    const double minor = (other < f || std::isnan(other)) ? other : f;
    REAL(out)
    [j] = std::isnan(minor) ? NA_REAL
          : minor > 0       ? Rf_dbeta(minor, a, b, 0)
                            : 0;
  }
  UNPROTECT(1);
  return out;
}

SEXP scale_columns(SEXP g, SEXP scale) {
  int n = 0, m = 0;
  matrix_shape(g, n, m);
  if (TYPEOF(scale) != REALSXP || Rf_length(scale) != m) {
    Rf_error("scale must be one number per column");
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, n, m));
  const double* x = REAL(g);
  const double* s = REAL(scale);
  double* y = REAL(out);
  const std::size_t rows = std::size_t(n);
  for (std::size_t j = 0; j < std::size_t(m); ++j) {
    for (std::size_t i = 0; i < rows; ++i) {
      y[i + rows * j] = x[i + rows * j] * s[j];
    }
  }
  Rf_copyMostAttrib(g, out);
  Rf_setAttrib(out, R_DimNamesSymbol, Rf_getAttrib(g, R_DimNamesSymbol));
  UNPROTECT(1);
  return out;
}

}  // namespace tovl
