# adaptive_test_summary(): the adaptive test from scores and their null
# covariance, by simulation.

#' Adaptive power-sum test from summary statistics
#'
#' The simulation route of [adaptive_test()] for users who have only the
#' scores U and their null covariance V: the null statistics come from
#' `n_null` simulations of \eqn{U \sim N(0, V)}{U ~ N(0, V)} (nothing is
#' permuted), and the p-values are formed as described in
#' [adaptive_test()]: (1 + number of null statistics at least as extreme)
#' / (B + 1), never 0.
#'
#' Z-scores \eqn{Z_j = U_j / \sqrt{V_{jj}}}{Z[j] = U[j] / sqrt(V[j, j])}
#' with their correlation matrix give a different test: the standardised
#' one (`standardize = TRUE` of [adaptive_test()]), in which every feature
#' weighs the same, so power `Inf` is the max-|Z| test. With (U, V) the
#' features with larger score variances (common variants) weigh more in
#' every power and dominate power `Inf`. The two p-values can differ
#' widely on the same data: use (U, V) for the test of [adaptive_test()]
#' with its defaults, z-scores and correlations when every feature should
#' count alike, or when only z-scores were published.
#'
#' @param U The scores: a numeric vector, or a list of them for a scan.
#' @param V Their null covariance: a symmetric positive semi-definite matrix
#'   (or a data frame of numbers), or a list of them (one per set) for a
#'   scan, matched to the sets by name when both lists are named and by
#'   position when neither is. Asymmetries up to 1e-8 of the largest entry,
#'   as the usual covariance formulas leave them, are accepted and the
#'   matrix is symmetrised.
#' @param n_null Number of simulations of the null scores, at least 1; by
#'   default a single set stops early in rounds of up to 1e6 draws and, for
#'   a scan, enough to reach its Bonferroni threshold (see
#'   [adaptive_test()]); rounds too large to hold
#'   are streamed in bounded memory, as there.
#' @inheritParams adaptive_test
#' @return A "tovl_test" object (see [adaptive_test()]), or a "tovl_scan"
#'   for a list `U`.
#' @export
#' @examples
#' set.seed(1)
#' V <- 0.4 + diag(0.6, 5)
#' adaptive_test_summary(c(2.1, 1.8, 0.3, 2.5, -0.4), V, n_null = 500)
adaptive_test_summary <- function(U, V, powers = c(1:8, Inf), n_null = NULL,
                                  cores = 1, keep_null = FALSE,
                                  on_error = NULL, stopping = "auto", tails = "auto",
                                  timeout = NULL, control = scan_control()) {
  keep_null <- check_flag(keep_null)
  powers <- check_test_powers(powers)
  scores <- check_sets(U, "U", function(u, name) check_vector(u, name))
  covs <- check_paired(frame_as_matrix(V, "V"), "V", scores, given_names(U),
                       function(v, name, u) check_covariance(v, name, length(u), "length(U)"))
  jobs <- Map(function(u, v) list(u = u, v = v), scores, covs)
  summary_route(jobs, is.list(U), powers, n_null, cores, keep_null, stopping, tails,
                scan_control_of(control, on_error, timeout))
}

#' The tests of the checked `jobs` (each the scores `u` and their null
#' covariance `v` of one set) by simulation, as one test or a scan:
#' `prepare` makes each set's problem, under `weights` (NULL, or what the
#' settings record, a [weightings()] family giving powers x weightings
#' statistics); `...` are further settings.
#' @noRd
summary_route <- function(jobs, is_scan, powers, n_null, cores, keep_null, stopping,
                          tails, control, test = "summary statistics",
                          prepare = summary_preparer(powers), weights = NULL, ...) {
  plan <- null_plan(stopping, n_null, length(jobs), is_scan, keep_null,
                    n_statistics(list(powers = powers, weights = weights)))
  checked_tails <- check_tails(tails, "simulation", plan$rule)
  settings <- new_settings(test, "simulation", plan$n_null, powers,
                           tails = family_tails(checked_tails, tails, weights),
                           weights = weights, ...)
  worker <- set_worker(prepare, settings, plan)
  run_sets(jobs, cores, is_scan, worker, control)
}

#' The function that makes the problem of one set of scores `u` with null
#' covariance `v`: null rows by simulation of N(0, v).
#' @noRd
summary_preparer <- function(powers) {
  force(powers)
  function(job) {
    statistic <- power_statistics(job$u, powers)
    warn_overflow(statistic)
    root <- checked_factor(job$v, "V")
    problem <- new_problem(job$u, powers, function(n) simulate_null(root, powers, n),
                           statistic = statistic)
    problem$tail <- function(control) tail_pvalues(job$u, job$v, powers, control)
    # What a family of weightings draws every weighting's null scores from.
    problem$route <- list(V = job$v, root = root)
    problem
  }
}
