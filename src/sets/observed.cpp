// The R steps these stand for: colSums(matrix(vapply(powers, function(g)
// scores^g, ...))) for the sums, and do.call(pmax, lapply(scores, abs)) for
// the maximum, whose NaN, once seen, stays unless a later NaN replaces it.
#include "sets/observed.h"

#include <Rmath.h>

#include <cmath>

namespace tovl {

SEXP observed_statistics(SEXP scores, SEXP codes) {
  if (TYPEOF(scores) != REALSXP || TYPEOF(codes) != REALSXP) {
    Rf_error("scores and power codes must be doubles");
  }
  const R_xlen_t m = Rf_xlength(scores), k = Rf_xlength(codes);
  if (m == 0) Rf_error("scores must not be empty");
  const double* u = REAL(scores);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, k));
  for (R_xlen_t g = 0; g < k; ++g) {
    const double code = REAL(codes)[g];
    if (code == 0) {
      double largest = std::fabs(u[0]);
      for (R_xlen_t j = 1; j < m; ++j) {
        const double a = std::fabs(u[j]);
        if (a > largest || std::isnan(a)) largest = a;
      }
      REAL(out)[g] = largest;
    } else {
      long double sum = 0.0;
      for (R_xlen_t j = 0; j < m; ++j) sum += R_pow(u[j], code);
      REAL(out)[g] = double(sum);
    }
  }
  UNPROTECT(1);
  return out;
}

}  // namespace tovl
