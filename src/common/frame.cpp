// The failure path of the frame at the R boundary (common/frame.h).
#include "common/frame.h"

// R's interrupt handler, as R's own graphics-device header declares it.
extern "C" void Rf_onintr(void);

namespace tovl {

namespace {

/// R's own function `name`. The failure path calls it by value, not by a
/// symbol evaluated in the global environment, where a user's function of
/// the same name would replace it.
SEXP base_function(const char* name) {
  return Rf_findFun(Rf_install(name), R_BaseNamespace);
}

/// The call a failure is reported against, found as Rcpp finds it but with
/// R's own sys.calls: the list it gives in the global environment, walked to
/// the element before the last one or before Rcpp's evaluation wrapper.
/// Evaluated there the list is empty, so the call is NULL.
SEXP last_call() {
  Rcpp::Shield<SEXP> expr(Rf_lang1(base_function("sys.calls")));
  Rcpp::Shield<SEXP> calls(Rf_eval(expr, R_GlobalEnv));
  SEXP previous = calls;
  for (SEXP current = calls; CDR(current) != R_NilValue;
       current = CDR(current)) {
    if (Rcpp::internal::is_Rcpp_eval_call(CAR(current))) break;
    previous = current;
  }
  return CAR(previous);
}

}  // namespace

SEXP failure_condition(const std::string& message,
                       const std::string& class_name) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = shelter(last_call());
  SEXP cppstack = shelter(rcpp_get_stack_trace());
  SEXP classes = shelter(get_exception_classes(class_name));
  SEXP condition = shelter(make_condition(message, call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

SEXP try_error(const char* message) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP text = shelter(Rf_mkString(message));
  SEXP expr = shelter(Rf_lang2(base_function("simpleError"), text));
  SEXP condition = shelter(Rf_eval(expr, R_GlobalEnv));
  Rf_setAttrib(text, R_ClassSymbol, shelter(Rf_mkString("try-error")));
  Rf_setAttrib(text, Rf_install("condition"), condition);
  return text;
}

void raise_outcome(bool interrupted, SEXP jump_token, SEXP condition) {
  if (interrupted) {
    Rf_onintr();
    return;
  }
  if (jump_token != R_NilValue) Rcpp::internal::resumeJump(jump_token);
  PROTECT(condition);
  SEXP call = PROTECT(Rf_lang2(base_function("stop"), condition));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
}

}  // namespace tovl
