// The .Call entry points: argument conversion from the last argument to the
// first, inside the frame at the R boundary (common/frame.h), which holds the
// generator scope and turns every failure into an R error.
#include <RcppArmadillo.h>

#include <algorithm>

#include "common/arma_failures.h"
#include "common/frame.h"
#include "common/team.h"
#include "common/unwind.h"
#include "generators/generators.h"
#include "generators/resampling.h"
#include "pvalues/ranks.h"
#include "readers/bed.h"
#include "sets/covariance.h"
#include "sets/genotypes.h"
#include "sets/observed.h"
#include "tails/directions.h"
#include "tails/tails.h"

namespace {

[[noreturn]] void not_a_matrix() {
  throw tovl::classed_failure("Rcpp::not_a_matrix", "not a matrix");
}

[[noreturn]] void not_compatible(const char* message) {
  throw tovl::classed_failure("Rcpp::not_compatible", message);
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

}  // namespace

/// The threads a routine would use, read as every routine reads them, so
/// that R can refuse a bad setting before it starts a long run.
extern "C" SEXP Tovl_requested_threads() {
  return tovl::at_r_boundary([&] {
    const int threads = tovl::requested_threads();
    Rcpp::List out;
    tovl::unwind_protect([&] {
      out = Rcpp::List::create(Rcpp::Named("threads") = threads);
      return R_NilValue;
    });
    return out;
  });
}

extern "C" SEXP Tovl_calcT0sim(SEXP factor, SEXP powers, SEXP n_sim) {
  return tovl::at_r_boundary([&] {
    const int n = as_int(n_sim);
    arma::mat p = as_matrix(powers);
    arma::mat f = as_matrix(factor);
    return calcT0sim(std::move(f), std::move(p), n);
  });
}

extern "C" SEXP Tovl_simulate_family(SEXP factor, SEXP scales, SEXP powers,
                                     SEXP n_sim) {
  return tovl::at_r_boundary([&] {
    const int n = as_int(n_sim);
    arma::mat p = as_matrix(powers);
    arma::mat s = as_matrix(scales);
    arma::mat f = as_matrix(factor);
    return simulate_family(std::move(f), std::move(s), std::move(p), n);
  });
}

extern "C" SEXP Tovl_calcT0(SEXP left, SEXP y, SEXP powers, SEXP n_perm) {
  return tovl::at_r_boundary([&] {
    const int n = as_int(n_perm);
    arma::mat p = as_matrix(powers);
    arma::mat d = as_matrix(y);
    arma::mat l = as_matrix(left);
    return calcT0(std::move(l), std::move(d), std::move(p), n);
  });
}

extern "C" SEXP Tovl_calcT0simM2(SEXP left, SEXP right, SEXP inner_powers,
                                 SEXP outer_powers, SEXP n_sim, SEXP abs_flag,
                                 SEXP t_obs) {
  return tovl::at_r_boundary([&] {
    arma::mat t = as_matrix(t_obs);
    const int flag = as_int(abs_flag);
    const int n = as_int(n_sim);
    arma::mat outer = as_matrix(outer_powers);
    arma::mat inner = as_matrix(inner_powers);
    arma::mat r = as_matrix(right);
    arma::mat l = as_matrix(left);
    return calcT0simM2(std::move(l), std::move(r), std::move(inner),
                       std::move(outer), n, flag, std::move(t));
  });
}

extern "C" SEXP Tovl_shuffle_null(SEXP left, SEXP residuals, SEXP powers,
                                  SEXP n_draws, SEXP scales, SEXP slices) {
  return tovl::at_r_boundary([&] {
    arma::mat q = as_matrix(slices);
    arma::mat s = as_matrix(scales);
    const int n = as_int(n_draws);
    arma::mat p = as_matrix(powers);
    arma::mat r = as_matrix(residuals);
    arma::mat l = as_matrix(left);
    return tovl::shuffle_null(std::move(l), std::move(r), std::move(p), n,
                              std::move(s), std::move(q));
  });
}

extern "C" SEXP Tovl_bootstrap_null(SEXP left, SEXP mu, SEXP powers,
                                    SEXP n_draws, SEXP scales, SEXP slices) {
  return tovl::at_r_boundary([&] {
    arma::mat q = as_matrix(slices);
    arma::mat s = as_matrix(scales);
    const int n = as_int(n_draws);
    arma::mat p = as_matrix(powers);
    arma::mat m = as_matrix(mu);
    arma::mat l = as_matrix(left);
    return tovl::bootstrap_null(std::move(l), std::move(m), std::move(p), n,
                                std::move(s), std::move(q));
  });
}

extern "C" SEXP Tovl_tilted_bootstrap(SEXP left, SEXP mu, SEXP probabilities,
                                      SEXP linear, SEXP constants, SEXP shares,
                                      SEXP powers, SEXP n_draws, SEXP observed,
                                      SEXP n_groups, SEXP segments) {
  return tovl::at_r_boundary([&] {
    arma::mat rows = as_matrix(segments);
    const int groups = as_int(n_groups);
    arma::mat o = as_matrix(observed);
    const int n = as_int(n_draws);
    arma::mat p = as_matrix(powers);
    arma::mat w = as_matrix(shares);
    arma::mat c = as_matrix(constants);
    arma::mat a = as_matrix(linear);
    arma::mat q = as_matrix(probabilities);
    arma::mat m = as_matrix(mu);
    arma::mat l = as_matrix(left);
    return tovl::tilted_bootstrap(
        std::move(l), std::move(m), std::move(q), std::move(a), std::move(c),
        std::move(w), std::move(p), n, std::move(o), groups, std::move(rows));
  });
}

extern "C" SEXP Tovl_tail_draws(SEXP factor, SEXP powers, SEXP means, SEXP sds,
                                SEXP shares, SEXP n_draws, SEXP observed,
                                SEXP n_groups, SEXP segments, SEXP rotations,
                                SEXP rotation_of) {
  return tovl::at_r_boundary([&] {
    arma::mat turned = as_matrix(rotation_of);
    arma::mat turns = as_matrix(rotations);
    arma::mat rows = as_matrix(segments);
    const int groups = as_int(n_groups);
    arma::mat o = as_matrix(observed);
    const int n = as_int(n_draws);
    arma::mat w = as_matrix(shares);
    arma::mat s = as_matrix(sds);
    arma::mat m = as_matrix(means);
    arma::mat p = as_matrix(powers);
    arma::mat f = as_matrix(factor);
    return tail_draws(std::move(f), std::move(p), std::move(m), std::move(s),
                      std::move(w), n, std::move(o), groups, std::move(rows),
                      std::move(turns), std::move(turned));
  });
}

extern "C" SEXP Tovl_rank_pvalues(SEXP observed, SEXP null, SEXP shrink) {
  return tovl::at_r_boundary([&] {
    if (TYPEOF(shrink) != REALSXP || Rf_xlength(shrink) != 1) {
      not_compatible("expecting a single value");
    }
    return tovl::rank_pvalues(observed, null, REAL(shrink)[0]);
  });
}

extern "C" SEXP Tovl_direction_maximum(SEXP factor, SEXP g, SEXP start) {
  return tovl::at_r_boundary([&] {
    arma::mat s = as_matrix(start);
    arma::mat power = as_matrix(g);
    arma::mat f = as_matrix(factor);
    if (power.n_elem != 1) not_compatible("expecting a single value");
    if (s.n_elem != f.n_cols) {
      throw std::invalid_argument(
          "start must have one value per column of factor");
    }
    direction_maximum(f.memptr(), int(f.n_rows), int(f.n_cols), power[0],
                      s.memptr());
    return Rcpp::wrap(s);
  });
}

// A set's preparation draws nothing, so it runs outside the generator scope;
// it allocates only through R and holds no C++ object, so that R's own
// errors leave it cleanly.
extern "C" SEXP Tovl_prepare_genotypes(SEXP g, SEXP dropped, SEXP genotypes,
                                       SEXP filters, SEXP minor_allele,
                                       SEXP impute) {
  return tovl::prepare_genotypes(g, dropped, genotypes, filters, minor_allele,
                                 impute);
}

extern "C" SEXP Tovl_beta_weights(SEXP g, SEXP shapes) {
  return tovl::beta_weights(g, shapes);
}

extern "C" SEXP Tovl_scale_columns(SEXP g, SEXP scale) {
  return tovl::scale_columns(g, scale);
}

extern "C" SEXP Tovl_residual_crossprod(SEXP qr, SEXP qraux, SEXP rank, SEXP x,
                                        SEXP weights) {
  return tovl::residual_crossprod(qr, qraux, rank, x, weights);
}

extern "C" SEXP Tovl_covariance_factor(SEXP v) {
  return tovl::covariance_factor(v);
}

extern "C" SEXP Tovl_whitening_factor(SEXP r) {
  return tovl::whitening_factor(r);
}

extern "C" SEXP Tovl_observed_statistics(SEXP scores, SEXP codes) {
  return tovl::observed_statistics(scores, codes);
}

// Reading draws nothing; like the preparation it allocates only through R.
extern "C" SEXP Tovl_read_bed(SEXP path, SEXP columns, SEXP n_subjects,
                              SEXP subjects, SEXP row_names,
                              SEXP column_names) {
  return tovl::read_bed(path, columns, n_subjects, subjects, row_names,
                        column_names);
}
