// The observed power-sum statistics of a score vector as R forms them, in
// compiled code: each sum as colSums adds R's powers (R_pow, long double
// from 0, in order), the maximum of magnitudes as pmax takes it. Draws
// nothing; allocates only through R.
#ifndef TOVL_SETS_OBSERVED_H
#define TOVL_SETS_OBSERVED_H

#include <Rinternals.h>

namespace tovl {

/// For the doubles `scores` and the power codes `codes` (doubles; 0 selects
/// the maximum of |U|): one statistic per code.
SEXP observed_statistics(SEXP scores, SEXP codes);

}  // namespace tovl

#endif
