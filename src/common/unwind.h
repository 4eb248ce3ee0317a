// R API calls that can leave by a long jump (an R error, a warning turned
// into one, an allocation failure) run through unwind_protect: the jump
// becomes Rcpp's LongjumpException, so C++ destructors run and the entry
// frame can close the generator scope before R's jump resumes.
#ifndef TOVL_COMMON_UNWIND_H
#define TOVL_COMMON_UNWIND_H

#include <Rcpp.h>

#include <exception>

namespace tovl {

/// Runs `body` (returning SEXP) under R's unwind protection. A C++ exception
/// thrown by `body` is carried across R's C frames and rethrown here.
template <class Body>
SEXP unwind_protect(Body&& body) {
  std::exception_ptr failure;
  SEXP result = Rcpp::unwindProtect([&]() -> SEXP {
    try {
      return body();
    } catch (...) {
      failure = std::current_exception();
      return R_NilValue;
    }
  });
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace tovl

#endif
