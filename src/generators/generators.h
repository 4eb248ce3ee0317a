// The matrix routines that build null statistics; the entry frame calls them
// with converted arguments and hands their lists back to R.
#ifndef TOVL_GENERATORS_GENERATORS_H
#define TOVL_GENERATORS_GENERATORS_H

#include <RcppArmadillo.h>

// C linkage: the routines are exported under their plain names (calcT0sim,
// calcT0, calcT0simM2), which are part of the library's interface.
extern "C" {

/// Null statistics of factor * Z for Z standard normal: list(T0), one row
/// per draw and one column per power code (column 0 of `powers`).
Rcpp::List calcT0sim(arma::mat factor, arma::mat powers, int n_sim);

/// Null statistics of left * y with the rows of y randomly permuted:
/// list(T0), one row per permutation and one column per power code.
Rcpp::List calcT0(arma::mat left, arma::mat y, arma::mat powers, int n_perm);

/// P-values of observed two-level statistics against n_sim simulations of
/// left * Z * right: list(Pvs, minp), minp counting the simulations whose
/// smallest p-value lies below the smallest observed one.
Rcpp::List calcT0simM2(arma::mat left, arma::mat right, arma::mat inner_powers,
                       arma::mat outer_powers, int n_sim, int abs_flag,
                       arma::mat t_obs);
}

/// Null statistics of a family of weightings from one simulation: U =
/// factor * Z drawn as calcT0sim draws it (the same generator advance), and
/// for each column w of `scales` the statistics of scales(:, w) % U, in
/// columns w * p + j of T0 (list(T0)).
Rcpp::List simulate_family(arma::mat factor, arma::mat scales, arma::mat powers,
                           int n_sim);

#endif
