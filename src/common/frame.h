// The one frame at the R boundary, shared by the .Call and the .C entry
// points: the generator scope, R's interrupt, and the translation of every
// failure into R's classed condition. R's error is raised only after every
// C++ object of the call is gone, because `stop` and R's interrupt leave by
// a long jump that runs no destructors.
#ifndef TOVL_COMMON_FRAME_H
#define TOVL_COMMON_FRAME_H

#include <Rcpp.h>

#include <exception>
#include <string>
#include <typeinfo>

#include "common/interrupts.h"

namespace tovl {

/// A failure whose condition class is named here rather than by its C++
/// type: the argument conversions, classed as Rcpp classes them.
class classed_failure : public std::exception {
 public:
  classed_failure(const char* class_name, const char* message)
      : class_name_(class_name), message_(message) {}
  const char* what() const noexcept override { return message_; }
  const char* class_name() const noexcept { return class_name_; }

 private:
  const char* class_name_;
  const char* message_;
};

/// Rcpp's condition object for a failure: message, innermost call, the
/// recorded C++ stack, and the class vector headed by `class_name`.
SEXP failure_condition(const std::string& message,
                       const std::string& class_name);

/// Rcpp's try-error object for a failure that is not a standard exception.
SEXP try_error(const char* message);

/// Leaves the call as its outcome says: R's interrupt, the resumed long
/// jump of `jump_token`, or R's error of `condition`.
void raise_outcome(bool interrupted, SEXP jump_token, SEXP condition);

/// Runs `body` inside the generator scope and returns its value, an R
/// object held protected until the scope is closed (NULL for a .C routine).
/// Entering the scope loads R's saved generator state; leaving saves it, on the
/// failure path as well, so the draws made stay consumed.
template <class Body>
SEXP at_r_boundary(Body&& body) {
  SEXP condition = R_NilValue;
  SEXP jump_token = R_NilValue;
  bool interrupted = false;
  try {
    Rcpp::RObject holder;
    {
      Rcpp::RNGScope scope;
      holder = body();
    }
    return holder;
  } catch (const user_interrupt&) {
    interrupted = true;
  } catch (Rcpp::LongjumpException& jump) {
    jump_token = jump.token;
  } catch (const classed_failure& failure) {
    condition = failure_condition(failure.what(), failure.class_name());
  } catch (const std::exception& failure) {
    condition =
        failure_condition(failure.what(), demangle(typeid(failure).name()));
  } catch (...) {
    condition = try_error("c++ exception (unknown reason)");
  }
  raise_outcome(interrupted, jump_token, condition);
  return R_NilValue;
}

}  // namespace tovl

#endif
