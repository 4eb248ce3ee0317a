// Tail probabilities of the power-sum statistics of U = factor * z far below
// what plain draws resolve, by importance sampling from a normal mixture.
#ifndef TOVL_TAILS_TAILS_H
#define TOVL_TAILS_TAILS_H

#include <RcppArmadillo.h>

#include <vector>

/// `n_draws` draws of z from the mixture of N(means_k, diag(sds_k^2)) with
/// the given shares, each weighted by phi(z) / q(z), and the weighted tails
/// of |T_g| of each segment of factor * z (`segments`: consecutive row
/// counts, one set of scores each) at the observed magnitudes (segment by
/// segment, power by power within each): list(tail, tail_se, adaptive,
/// adaptive_se, levels, log_weights). Component k with rotation_of[k] = t >
/// 0 is centred and turned by the t-th r x r block R of `rotations`:
/// N(0, R diag(sds_k^2) R'). The standard error of the adaptive estimate
/// comes from leaving out each of `n_groups` blocks of draws in turn.
Rcpp::List tail_draws(arma::mat factor, arma::mat powers, arma::mat means,
                      arma::mat sds, arma::mat shares, int n_draws,
                      arma::mat observed, int n_groups, arma::mat segments,
                      arma::mat rotations, arma::mat rotation_of);

/// The row counts of `segments` (positive whole numbers adding up to
/// n_rows), refused otherwise in messages naming the argument `name` and
/// what holds the rows, `of`.
std::vector<arma::uword> segment_rows(const arma::mat& segments,
                                      arma::uword n_rows, const char* name,
                                      const char* of);

/// The weighted tails of draws whose statistics' magnitudes are the rows of
/// `magnitudes` (one column per power) and whose log weights are given, at
/// the observed magnitudes: the list tail_draws returns. Every sum runs in
/// a fixed order, so the result does not depend on the team's size.
Rcpp::List weighted_tails(const arma::mat& magnitudes,
                          const std::vector<double>& log_weights,
                          const arma::mat& observed, int n_groups);

#endif
