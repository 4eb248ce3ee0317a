// A routine's matrix of results, filled in place in the R vector that is
// handed back, so that a large result is neither zero-filled first nor
// copied at the end (both on R's thread, while the team waits). Where R
// cannot give the vector at once (its vector heap is limited, or memory is
// short), the matrix is Armadillo's and is copied into an R vector when
// the result is built, so every failure keeps its message and its moment;
// so is a small matrix, which R's vector would not repay.
#ifndef TOVL_COMMON_RESULT_MATRIX_H
#define TOVL_COMMON_RESULT_MATRIX_H

#include <RcppArmadillo.h>

#include <climits>

#include "common/arma_failures.h"
#include "common/unwind.h"

namespace tovl {

class result_matrix {
 public:
  /// A rows x cols matrix under Armadillo's size rule. Its elements are
  /// unset when R owns them: the routine writes every one before the
  /// result reaches R (a failure discards them).
  result_matrix(arma::uword rows, arma::uword cols) {
    check_matrix_size(rows, cols);
    if (double(rows) * double(cols) >= in_place_elements &&
        rows <= arma::uword(INT_MAX) && cols <= arma::uword(INT_MAX)) {
      const int dim[2] = {int(rows), int(cols)};
      unwind_protect([&] {
        object_ = R_tryCatchError(matrix_at_hand, const_cast<int*>(dim),
                                  refused, nullptr);
        return R_NilValue;
      });
    }
    if (object_ == R_NilValue) {
      matrix_ = zero_matrix(rows, cols);
    } else {
      // Moved in, so the matrix keeps R's memory.
      matrix_ = arma::mat(REAL(object_), rows, cols, false, true);
    }
  }

  arma::mat& matrix() { return matrix_; }

  /// The R numeric matrix of the results, as Rcpp's wrap of an Armadillo
  /// matrix makes it (a double vector with an integer dim attribute), so
  /// that Rcpp::Named("T0") = m puts it in a result list. R allocates here
  /// unless it owns the matrix already: convert under unwind protection.
  operator SEXP() const {
    return object_ != R_NilValue ? SEXP(object_) : Rcpp::wrap(matrix_);
  }

 private:
  /// Elements from which a result is filled in R's vector: asking R for it
  /// without a long jump costs about 30 microseconds, a copy of 64K
  /// elements about as much.
  static constexpr double in_place_elements = 65536.0;

  /// The R matrix of dim[0] x dim[1] doubles (a long jump on failure).
  static SEXP matrix_at_hand(void* dim) {
    const int* d = static_cast<const int*>(dim);
    return Rf_allocMatrix(REALSXP, d[0], d[1]);
  }
  /// R's refusal, caught instead of raised.
  static SEXP refused(SEXP, void*) { return R_NilValue; }

  Rcpp::RObject object_;
  arma::mat matrix_;
};

}  // namespace tovl

#endif
