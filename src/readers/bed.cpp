// A .bed variant holds ceiling(n / 4) bytes, four calls per byte from the
// low bits up: code 0 is two copies of the first allele, 1 a missing call,
// 2 one copy, 3 none. The values are those of c(2, NA, 1, 0) in R.
#include "readers/bed.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

/// Positions from 1 as R passes them, checked to lie in [1, most].
const int* positions(SEXP x, const char* what, double most) {
  if (TYPEOF(x) != INTSXP) Rf_error("%s must be integer positions", what);
  const int* at = INTEGER(x);
  for (R_xlen_t k = 0; k < XLENGTH(x); ++k) {
    if (at[k] == NA_INTEGER || at[k] < 1 || at[k] > most) {
      Rf_error("%s must lie in [1, %.0f]", what, most);
    }
  }
  return at;
}

/// The calls of one variant's `bytes` for the wanted subjects: whole bytes
/// through the table when every subject is wanted in order.
void decode(const unsigned char* bytes, const int* subjects, bool in_order,
            int n_rows, double* column) {
  const double value[4] = {2.0, NA_REAL, 1.0, 0.0};
  if (in_order) {
    int i = 0;
    for (; i + 4 <= n_rows; i += 4) {
      const unsigned b = bytes[i >> 2];
      column[i] = value[b & 3u];
      column[i + 1] = value[(b >> 2) & 3u];
      column[i + 2] = value[(b >> 4) & 3u];
      column[i + 3] = value[b >> 6];
    }
    for (; i < n_rows; ++i) {
      column[i] = value[(bytes[i >> 2] >> (2 * (i & 3))) & 3u];
    }
    return;
  }
  for (int i = 0; i < n_rows; ++i) {
    const int s = subjects[i] - 1;
    column[i] = value[(bytes[s >> 2] >> (2 * (s & 3))) & 3u];
  }
}

}  // namespace

namespace tovl {

SEXP read_bed(SEXP path, SEXP columns, SEXP n_subjects, SEXP subjects,
              SEXP row_names, SEXP column_names) {
  if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING) {
    Rf_error("path must be a single file name");
  }
  if (TYPEOF(columns) != VECSXP) Rf_error("columns must be a list");
  if (TYPEOF(column_names) != VECSXP ||
      XLENGTH(column_names) != XLENGTH(columns)) {
    Rf_error("column_names must be a list as long as columns");
  }
  if (TYPEOF(n_subjects) != INTSXP || XLENGTH(n_subjects) != 1 ||
      INTEGER(n_subjects)[0] == NA_INTEGER || INTEGER(n_subjects)[0] < 0) {
    Rf_error("n_subjects must be a count");
  }
  const int n = INTEGER(n_subjects)[0];
  const int* rows = positions(subjects, "subjects", n);
  const int n_rows = int(XLENGTH(subjects));
  bool in_order = n_rows == n;
  for (int i = 0; in_order && i < n_rows; ++i) in_order = rows[i] == i + 1;

  // Everything R allocates is allocated before the file is opened, so that
  // no failure of R's leaves it open: the matrices, then each of their
  // columns with the variant it holds, in file order.
  const R_xlen_t n_sets = XLENGTH(columns);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n_sets));
  std::size_t n_columns = 0;
  for (R_xlen_t s = 0; s < n_sets; ++s) {
    SEXP wanted = VECTOR_ELT(columns, s);
    // Positions past the file's end are reported as its early end.
    positions(wanted, "variants", 2147483647.0);
    SET_VECTOR_ELT(out, s,
                   Rf_allocMatrix(REALSXP, n_rows, int(XLENGTH(wanted))));
    n_columns += std::size_t(XLENGTH(wanted));
  }
  struct target {
    int variant;
    double* column;
  };
  target* targets =
      reinterpret_cast<target*>(R_alloc(n_columns + 1, sizeof(target)));
  std::size_t k = 0;
  for (R_xlen_t s = 0; s < n_sets; ++s) {
    SEXP wanted = VECTOR_ELT(columns, s);
    double* values = REAL(VECTOR_ELT(out, s));
    for (R_xlen_t j = 0; j < XLENGTH(wanted); ++j) {
      targets[k++] = {INTEGER(wanted)[j],
                      values + std::size_t(n_rows) * std::size_t(j)};
    }
  }
  std::sort(targets, targets + n_columns, [](const target& a, const target& b) {
    return a.variant < b.variant ||
           (a.variant == b.variant && a.column < b.column);
  });
  const std::size_t per_variant = (std::size_t(n) + 3) / 4;
  unsigned char* bytes =
      reinterpret_cast<unsigned char*>(R_alloc(per_variant + 1, 1));
  const char* file = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));

  std::FILE* con = std::fopen(file, "rb");
  if (con == nullptr) {
    Rf_error("cannot open %s: %s", file, std::strerror(errno));
  }
  long long at = -1;  // the variant whose bytes follow the file position
  int missing = 0;    // the first variant the file ends before
  for (k = 0; k < n_columns; ++k) {
    if (k > 0 && targets[k].variant == targets[k - 1].variant) {
      std::copy(targets[k - 1].column, targets[k - 1].column + n_rows,
                targets[k].column);
      continue;
    }
    const long long variant = targets[k].variant - 1LL;
    if (variant != at &&
        fseeko(con, off_t(3 + variant * static_cast<long long>(per_variant)),
               SEEK_SET) != 0) {
      missing = targets[k].variant;
      break;
    }
    if (std::fread(bytes, 1, per_variant, con) != per_variant) {
      missing = targets[k].variant;
      break;
    }
    at = variant + 1;
    decode(bytes, rows, in_order, n_rows, targets[k].column);
  }
  std::fclose(con);
  if (missing > 0) {
    Rf_error("the .bed file ends before variant %d", missing);
  }
  // Named here, as R would name them, since naming in R copies each matrix.
  for (R_xlen_t s = 0; s < n_sets; ++s) {
    SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(names, 0, row_names);
    SET_VECTOR_ELT(names, 1, VECTOR_ELT(column_names, s));
    Rf_dimnamesgets(VECTOR_ELT(out, s), names);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}

}  // namespace tovl
