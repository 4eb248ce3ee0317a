// The resampling routines: null statistics of the scores left * y* for
// y* a shuffle of the residuals or a Bernoulli draw around the fitted means.
// The entry frame calls them with converted arguments.
#ifndef TOVL_GENERATORS_RESAMPLING_H
#define TOVL_GENERATORS_RESAMPLING_H

#include <RcppArmadillo.h>

namespace tovl {

/// Null statistics of left * y_d, y_d the residuals (one column) after d + 1
/// successive shuffles by double_permute: an n x (slices x weightings x
/// length(powers)) matrix, one row per draw. `slices` are the row counts
/// of consecutive slices of left (one set's features each), `scales` a
/// column per weighting and a row per row of left (each weighting's
/// weights over the first's). Column (q * weightings + w) * codes + j holds
/// power code j (column 0 of `powers`) of scales(:, w) % the scores of
/// slice q; a slice's columns equal those of a call with its rows alone.
SEXP shuffle_null(arma::mat left, arma::mat residuals, arma::mat powers, int n,
                  arma::mat scales, arma::mat slices);

/// Null statistics of left * (y* - mu), y*_i = 1 when subject i's uniform
/// lies below mu_i, else 0: shaped as shuffle_null's.
SEXP bootstrap_null(arma::mat left, arma::mat mu, arma::mat powers, int n,
                    arma::mat scales, arma::mat slices);

/// Importance sampling of the bootstrap's tails: n draws of y*, each from
/// the tilt k picked with probability shares[k] (y*_i = 1 when subject
/// i's uniform lies below probabilities(i, k)), weighted by
/// 1 / sum_k shares[k] exp(constants[k] + linear(:, k)' U*) for U* =
/// left * (y* - mu), and the weighted tails of |T_g| of each segment of U*
/// (`segments`: consecutive row counts, one set of scores each) at
/// `observed` (segment by segment, power by power within each): the list of
/// weighted_tails().
Rcpp::List tilted_bootstrap(arma::mat left, arma::mat mu,
                            arma::mat probabilities, arma::mat linear,
                            arma::mat constants, arma::mat shares,
                            arma::mat powers, int n, arma::mat observed,
                            int n_groups, arma::mat segments);

}  // namespace tovl

#endif
