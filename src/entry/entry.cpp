// The .Call entry points and the frame they share: the generator scope,
// argument conversion from the last argument to the first, the protected
// result and the translation of every failure into an R error.
#include <RcppArmadillo.h>

#include <algorithm>
#include <exception>
#include <string>
#include <typeinfo>

#include "common/arma_failures.h"
#include "common/unwind.h"
#include "generators/generators.h"
#include "generators/tails.h"

namespace {

/// A failed argument conversion. Its condition class is the name under which
/// Rcpp classifies the same failure, with the message given here.
class conversion_error : public std::exception {
 public:
  conversion_error(const char* class_name, const char* message)
      : class_name_(class_name), message_(message) {}
  const char* what() const noexcept override { return message_; }
  const char* class_name() const noexcept { return class_name_; }

 private:
  const char* class_name_;
  const char* message_;
};

[[noreturn]] void not_a_matrix() {
  throw conversion_error("Rcpp::not_a_matrix", "not a matrix");
}

[[noreturn]] void not_compatible(const char* message) {
  throw conversion_error("Rcpp::not_compatible", message);
}

/// True for the vector types that R can coerce to numbers.
bool is_numeric_like(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

/// R's coercion of `x` to `type`; its warnings may be errors, so it runs
/// under unwind protection.
SEXP coerce(SEXP x, SEXPTYPE type) {
  return tovl::unwind_protect([&] { return Rf_coerceVector(x, type); });
}

/// The doubles of `values`. A compact sequence or a wrapper is expanded on
/// first access, and that allocation may fail, so it runs under unwind
/// protection like the coercions.
const double* real_data(SEXP values) {
  const double* data = nullptr;
  tovl::unwind_protect([&] {
    data = REAL(values);
    return R_NilValue;
  });
  return data;
}

/// The integer rule: one value, coerced by R's rules (doubles truncated
/// toward zero, TRUE as 1, NA as the smallest int).
int as_int(SEXP x) {
  if (Rf_xlength(x) != 1) not_compatible("expecting a single value");
  if (TYPEOF(x) == INTSXP) return INTEGER(x)[0];
  if (!is_numeric_like(x)) not_compatible("not compatible with requested type");
  Rcpp::Shield<SEXP> value(coerce(x, INTSXP));
  return INTEGER(value)[0];
}

/// The matrix rule: the dim attribute decides the shape (checked before the
/// type), then the values are copied in storage order as doubles.
arma::mat as_matrix(SEXP x) {
  Rcpp::Shield<SEXP> dim(Rf_getAttrib(x, R_DimSymbol));
  if (TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2) not_a_matrix();
  const arma::uword rows = static_cast<arma::uword>(INTEGER(dim)[0]);
  const arma::uword cols = static_cast<arma::uword>(INTEGER(dim)[1]);
  tovl::check_matrix_size(rows, cols);
  arma::mat m =
      tovl::allocating([&] { return arma::mat(rows, cols, arma::fill::none); });
  if (!is_numeric_like(x)) not_compatible("not compatible with requested type");
  Rcpp::Shield<SEXP> values(TYPEOF(x) == REALSXP ? x : coerce(x, REALSXP));
  // R keeps dim and length consistent; never copy past either of them.
  if (static_cast<double>(Rf_xlength(values)) != double(rows) * double(cols)) {
    not_a_matrix();
  }
  const double* data = real_data(values);
  std::copy(data, data + m.n_elem, m.memptr());
  return m;
}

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

/// Rcpp's condition object for a failure: message, innermost call, the
/// recorded C++ stack, and the class vector headed by `class_name`.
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

/// Rcpp's try-error object for a failure that is not a standard exception:
/// the message, classed "try-error", with R's simpleError of it attached.
SEXP try_error(const char* message) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP text = shelter(Rf_mkString(message));
  SEXP expr = shelter(Rf_lang2(base_function("simpleError"), text));
  SEXP condition = shelter(Rf_eval(expr, R_GlobalEnv));
  Rf_setAttrib(text, R_ClassSymbol, shelter(Rf_mkString("try-error")));
  Rf_setAttrib(text, Rf_install("condition"), condition);
  return text;
}

/// The frame shared by the entry points. `body` converts the arguments and
/// stores the routine's list in the holder. Every C++ object of the call
/// (matrices, generator scope, holder) is destroyed before R's error is
/// raised, because `stop` leaves by a long jump that runs no destructors.
template <class Body>
SEXP matrix_entry(Body&& body) {
  SEXP condition = R_NilValue;
  SEXP jump_token = R_NilValue;
  bool interrupted = false;
  try {
    Rcpp::RObject holder;
    {
      // Entering loads R's saved generator state; leaving saves it, on the
      // failure path as well, so the draws made stay consumed.
      Rcpp::RNGScope scope;
      body(holder);
    }
    return holder;
  } catch (Rcpp::internal::InterruptedException&) {
    interrupted = true;
  } catch (Rcpp::LongjumpException& jump) {
    jump_token = jump.token;
  } catch (const conversion_error& failure) {
    condition =
        PROTECT(failure_condition(failure.what(), failure.class_name()));
  } catch (const std::exception& failure) {
    condition = PROTECT(
        failure_condition(failure.what(), demangle(typeid(failure).name())));
  } catch (...) {
    condition = PROTECT(try_error("c++ exception (unknown reason)"));
  }
  if (interrupted) {
    Rf_onintr();
    return R_NilValue;
  }
  if (jump_token != R_NilValue) Rcpp::internal::resumeJump(jump_token);
  SEXP call = PROTECT(Rf_lang2(base_function("stop"), condition));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

}  // namespace

extern "C" SEXP Tovl_calcT0sim(SEXP factor, SEXP powers, SEXP n_sim) {
  return matrix_entry([&](Rcpp::RObject& holder) {
    const int n = as_int(n_sim);
    arma::mat p = as_matrix(powers);
    arma::mat f = as_matrix(factor);
    holder = calcT0sim(std::move(f), std::move(p), n);
  });
}

extern "C" SEXP Tovl_calcT0(SEXP left, SEXP y, SEXP powers, SEXP n_perm) {
  return matrix_entry([&](Rcpp::RObject& holder) {
    const int n = as_int(n_perm);
    arma::mat p = as_matrix(powers);
    arma::mat d = as_matrix(y);
    arma::mat l = as_matrix(left);
    holder = calcT0(std::move(l), std::move(d), std::move(p), n);
  });
}

extern "C" SEXP Tovl_calcT0simM2(SEXP left, SEXP right, SEXP inner_powers,
                                 SEXP outer_powers, SEXP n_sim, SEXP abs_flag,
                                 SEXP t_obs) {
  return matrix_entry([&](Rcpp::RObject& holder) {
    arma::mat t = as_matrix(t_obs);
    const int flag = as_int(abs_flag);
    const int n = as_int(n_sim);
    arma::mat outer = as_matrix(outer_powers);
    arma::mat inner = as_matrix(inner_powers);
    arma::mat r = as_matrix(right);
    arma::mat l = as_matrix(left);
    holder = calcT0simM2(std::move(l), std::move(r), std::move(inner),
                         std::move(outer), n, flag, std::move(t));
  });
}

extern "C" SEXP Tovl_tail_draws(SEXP factor, SEXP powers, SEXP means, SEXP sds,
                                SEXP shares, SEXP n_draws, SEXP observed,
                                SEXP n_groups) {
  return matrix_entry([&](Rcpp::RObject& holder) {
    const int groups = as_int(n_groups);
    arma::mat o = as_matrix(observed);
    const int n = as_int(n_draws);
    arma::mat w = as_matrix(shares);
    arma::mat s = as_matrix(sds);
    arma::mat m = as_matrix(means);
    arma::mat p = as_matrix(powers);
    arma::mat f = as_matrix(factor);
    holder = tail_draws(std::move(f), std::move(p), std::move(m), std::move(s),
                        std::move(w), n, std::move(o), groups);
  });
}
