// P-values by the rank rule of the high-level tests: each statistic among
// its null column, magnitudes compared with a tie tolerance. The entry frame
// calls it with R's vectors as they are, so the null matrix is not copied.
#ifndef TOVL_PVALUES_RANKS_H
#define TOVL_PVALUES_RANKS_H

#include <Rcpp.h>

namespace tovl {

/// For the K observed statistics and the B x K null matrix (doubles): the
/// list (p_value = K p-values, minp = B + 1 smallest p-values per row, the
/// observed row first). Entry i of column g counts the B + 1 magnitudes
/// (NaN as -Inf) that are not below `shrink` times its own.
SEXP rank_pvalues(SEXP observed, SEXP null, double shrink);

}  // namespace tovl

#endif
