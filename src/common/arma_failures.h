// Armadillo's failures as the matrix routines report them: each condition is
// checked before Armadillo is asked, its message is printed on R's standard
// output and then thrown, so the wording and the moment do not depend on how
// the installed Armadillo was configured.
#ifndef TOVL_COMMON_ARMA_FAILURES_H
#define TOVL_COMMON_ARMA_FAILURES_H

#include <RcppArmadillo.h>

#include <new>
#include <stdexcept>
#include <string>

namespace tovl {

/// Prints "error: <message>" on its own line and throws it as a logic error.
[[noreturn]] inline void arma_failure(const std::string& message) {
  Rcpp::Rcout << "\nerror: " << message << std::endl;
  throw std::logic_error(message);
}

/// Prints Armadillo's out-of-memory line and throws std::bad_alloc.
[[noreturn]] inline void arma_out_of_memory() {
  Rcpp::Rcout << "\nerror: arma::memory::acquire(): out of memory" << std::endl;
  throw std::bad_alloc();
}

/// Fails as Armadillo does when a rows x cols matrix exceeds 32-bit counts.
inline void check_matrix_size(arma::uword rows, arma::uword cols) {
  if ((rows > 65535 || cols > 65535) &&
      double(rows) * double(cols) > 4294967295.0) {
    arma_failure(
        "Mat::init(): requested size is too large; suggest to compile in "
        "C++11 mode or enable ARMA_64BIT_WORD");
  }
}

/// Runs an allocating Armadillo step, reporting exhaustion as Armadillo would.
template <class Step>
auto allocating(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    arma_out_of_memory();
  }
}

/// A rows x cols matrix of zeros, under the size and memory rules.
inline arma::mat zero_matrix(arma::uword rows, arma::uword cols) {
  check_matrix_size(rows, cols);
  return allocating([&] { return arma::mat(rows, cols, arma::fill::zeros); });
}

/// "RxC", the way Armadillo writes a size in its messages.
inline std::string size_text(const arma::mat& m) {
  return std::to_string(m.n_rows) + "x" + std::to_string(m.n_cols);
}

/// Gives `m` the shape rows x cols (zeros) unless it has it already, so that
/// a workspace sized once on R's thread is never resized on the team.
inline void ensure_shape(arma::mat& m, arma::uword rows, arma::uword cols) {
  if (m.n_rows != rows || m.n_cols != cols) m = zero_matrix(rows, cols);
}

/// out = a * b through Armadillo (and so R's BLAS for general shapes), into
/// a workspace that is resized only when its shape differs.
inline void product_into(const arma::mat& a, const arma::mat& b,
                         arma::mat& out) {
  if (a.n_cols != b.n_rows) {
    arma_failure("matrix multiplication: incompatible matrix dimensions: " +
                 size_text(a) + " and " + size_text(b));
  }
  check_matrix_size(a.n_rows, b.n_cols);
  ensure_shape(out, a.n_rows, b.n_cols);
  out = a * b;
}

/// Element (r, c) with Armadillo's bounds check, for reading or writing.
template <class Matrix>
auto element(Matrix& m, arma::uword r, arma::uword c) -> decltype(m.at(r, c)) {
  if (r >= m.n_rows || c >= m.n_cols) {
    arma_failure("Mat::operator(): index out of bounds");
  }
  return m.at(r, c);
}

}  // namespace tovl

#endif
