// Decoding of a variant-major PLINK .bed file straight into the subjects x
// variants double matrix a set needs: the wanted variants read once each,
// in file order, and the wanted subjects picked from each variant's bytes.
#ifndef TOVL_READERS_BED_H
#define TOVL_READERS_BED_H

#include <Rinternals.h>

namespace tovl {

/// The first-allele counts (2, 1, 0; NA for a missing call) of the .bed
/// file `path` of `n_subjects` subjects: for each integer vector of
/// variant positions in the list `columns`, a matrix with one row per
/// position in `subjects` and one column per variant (positions from 1, in
/// any order, repeats allowed). Each variant is read once, in file order.
/// Stops with an R error when the file cannot be opened or ends before a
/// wanted variant; allocates only through R and closes the file before any
/// error. Each matrix gets the dimnames list(row_names, column_names[[k]]).
SEXP read_bed(SEXP path, SEXP columns, SEXP n_subjects, SEXP subjects,
              SEXP row_names, SEXP column_names);

}  // namespace tovl

#endif
