# adaptive_test_grouped(): the two-level adaptive test of grouped scores with
# a separable null covariance, by simulation.

#' Adaptive two-level power-sum test of grouped scores
#'
#' For scores arranged as a groups x scores matrix (for example several
#' correlated traits x variants) whose null covariance is separable: the
#' correlation between groups is `row_cov` and the correlation between the
#' scores of a group is `col_cov`. For an inner power g each group t gives
#' \eqn{s_t = \sum_r U_{tr}^g}{s_t = sum_r U[t, r]^g} (`Inf`: the largest
#' \eqn{|U_{tr}|}{|U[t, r]|}), and for an outer power h the statistic is
#' \eqn{\sum_t s_t^h}{sum_t s_t^h}; the adaptive test takes the smallest p-value
#' over all pairs of powers. The null distribution comes from `n_null`
#' simulations through [simulate_grouped()].
#'
#' @section P-values: [simulate_grouped()] counts, for each statistic, the
#'   simulations strictly more extreme than the observed one (c), and the
#'   simulations whose own smallest p-value lies strictly below the
#'   observed smallest p-value (k). This function reports (1 + c) / (B + 1)
#'   and (1 + k) / (B + 1) with B = `n_null`, so no p-value is 0.
#'
#' @param U The scores: a numeric matrix, groups x scores, or a list of them
#'   for a scan.
#' @param row_cov Null covariance between the groups (rows of `U`), a
#'   symmetric positive semi-definite matrix, or a list (one per set, matched
#'   by name when both it and `U` are named, by position when neither is).
#' @param col_cov Null covariance between the scores (columns of `U`), or a
#'   list (one per set, matched as `row_cov`).
#' @param inner_powers Inner powers: positive whole numbers and `Inf`.
#' @param outer_powers Outer powers: positive whole numbers.
#' @param abs If `TRUE`, statistics are formed from the magnitudes of the
#'   scores (observed and simulated).
#' @inheritParams adaptive_test
#' @return A "tovl_test" object (see [adaptive_test()]) whose statistics are
#'   named "inner,outer"; it holds no null statistics ("null" is `NULL`).
#'   A "tovl_scan" for a list `U`.
#' @export
#' @examples
#' set.seed(1)
#' U <- rbind(trait1 = c(2.2, 0.4, 1.9, -0.3), trait2 = c(1.8, 0.1, 2.4, 0.2))
#' adaptive_test_grouped(U, row_cov = matrix(c(1, 0.5, 0.5, 1), 2),
#'                       col_cov = diag(4), n_null = 300)
adaptive_test_grouped <- function(U, row_cov, col_cov,
                                  inner_powers = c(1, 2, 4, 8, Inf),
                                  outer_powers = c(1, 2, 4, 8),
                                  n_null = 1000, abs = FALSE, cores = 1) {
  inner_powers <- check_powers(inner_powers, "inner_powers")
  outer_powers <- check_powers(outer_powers, "outer_powers", allow_inf = FALSE)
  n_null <- check_count(n_null, "n_null", min = 1)
  check_memory("n_null", n_null, peak_doubles$calcT0simM2(n_null, length(inner_powers) *
                                                             length(outer_powers)))
  abs <- check_flag(abs, "abs")
  scores <- check_sets(U, "U", function(u, name) check_matrix(u, name))
  rows <- check_paired(row_cov, "row_cov", scores, given_names(U), function(v, name, u) {
    check_covariance(v, name, nrow(u), "nrow(U)")
  })
  cols <- check_paired(col_cov, "col_cov", scores, given_names(U), function(v, name, u) {
    check_covariance(v, name, ncol(u), "ncol(U)")
  })
  settings <- list(method = "simulation", family = "grouped scores",
                   n_null = n_null, counting = "strictly more extreme",
                   powers = grouped_labels(inner_powers, outer_powers),
                   inner_powers = inner_powers, outer_powers = outer_powers, abs = abs)
  run_sets(index_of(scores), cores, is.list(U), function(i, ...) {
    u <- scores[[i]]
    t_obs <- grouped_statistics(if (abs) base::abs(u) else u, inner_powers, outer_powers)
    t_obs <- check_finite(t_obs, "an observed statistic of U",
                          "rescale U or use smaller inner_powers or outer_powers")
    sim <- simulate_grouped(checked_factor(rows[[i]], "row_cov"),
                            t(checked_factor(cols[[i]], "col_cov")),
                            inner_powers, outer_powers, n_null, t_obs, abs)
    test <- new_test(u, t_obs, NULL, c(settings, n_features = length(u)))
    test$p.value <- (round(sim$p.values * n_null) + 1) / (n_null + 1)
    test$p.adaptive <- (sim$minp + 1) / (n_null + 1)
    test
  })
}

#' Observed two-level statistics, inner power major.
#' @noRd
grouped_statistics <- function(U, inner_powers, outer_powers) {
  stats::setNames(unlist(lapply(inner_powers, function(g) {
    group <- if (is.infinite(g)) apply(base::abs(U), 1L, max) else rowSums(U^g)
    vapply(outer_powers, function(h) sum(group^h), 0)
  })), grouped_labels(inner_powers, outer_powers))
}

