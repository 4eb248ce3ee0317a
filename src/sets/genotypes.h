// A set's genotypes made ready to test in compiled code, each step the one
// the R expressions it stands for take, in their order, so that the bits
// agree: the range check, the call counts and allele sums, the filters, the
// minor-allele flip, the mean imputation, the Beta weights and the weighted
// product. The routines
// draw nothing and allocate only through R.
#ifndef TOVL_SETS_GENOTYPES_H
#define TOVL_SETS_GENOTYPES_H

#include <Rinternals.h>

namespace tovl {

/// The columns of the n x m double matrix `g` (NaN missing) that are not
/// `dropped` (logical, m), prepared: for `genotypes` every value is checked
/// to lie in [0, 2] and each column is kept when its observed calls pass
/// `filters` c(call_rate, lowest maf, highest maf, least mac), then counted
/// in copies of its minor allele when `minor_allele`; missing calls become
/// the mean of their column's observed ones when `impute`. Returns
/// list(failure, at, genotypes, kept, n_flipped, mac, n_carriers,
/// n_imputed): `failure` is "" or the first of "range" (the value at
/// position `at` of g), "empty" (no column kept), "missing" (calls to impute
/// without `impute`) and "unobserved" (kept column `at` has no call), which
/// leaves `genotypes` NULL.
SEXP prepare_genotypes(SEXP g, SEXP dropped, SEXP genotypes, SEXP filters,
                       SEXP minor_allele, SEXP impute);

/// The Beta(shapes[0], shapes[1]) density at the minor allele frequency
/// (half the column mean) of each column of `g`; 0 without a minor allele.
SEXP beta_weights(SEXP g, SEXP shapes);

/// The double matrix `g` with column j multiplied by scale[j], with the
/// attributes of g, as g * rep(scale, each = nrow(g)) gives it.
SEXP scale_columns(SEXP g, SEXP scale);

}  // namespace tovl

#endif
