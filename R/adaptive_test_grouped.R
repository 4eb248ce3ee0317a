# adaptive_test_grouped(): the two-level adaptive test of grouped scores with
# a separable null covariance, by simulation.

#' Adaptive two-level power-sum test of grouped scores
#'
#' For scores arranged as a groups x scores matrix (for example several
#' correlated traits x variants) whose null covariance is separable: the
#' covariance between groups is `row_cov` and the covariance between the
#' scores of a group is `col_cov`. For an inner power g each group t gives
#' \eqn{s_t = \sum_r U_{tr}^g}{s_t = sum_r U[t, r]^g} (`Inf`: the largest
#' \eqn{|U_{tr}|}{|U[t, r]|}), and for an outer power h the statistic is
#' \eqn{\sum_t s_t^h}{sum_t s_t^h}; the adaptive test takes the smallest p-value
#' over all pairs of powers. The null distribution comes from `n_null`
#' simulations of \eqn{U = F_R Z F_C^T}{U = F_R Z t(F_C)}, Z standard normal
#' drawn by [stats::rnorm()] (one simulation's groups x scores entries after
#' the other, in column order), \eqn{F_R F_R^T}{F_R t(F_R)} = `row_cov` and
#' \eqn{F_C F_C^T}{F_C t(F_C)} = `col_cov`.
#'
#' @section P-values: The same rank rule as [adaptive_test()]: the p-value
#'   of each statistic is (1 + number of the B = `n_null` simulated
#'   statistics at least as large in magnitude) / (B + 1), and the adaptive
#'   p-value is (1 + number of simulations whose own smallest p-value is at
#'   most the observed smallest p-value) / (B + 1). Ties count, so the
#'   adaptive p-value stays valid when the observed smallest p-value is the
#'   floor value 1 / (B + 1) that many simulations share. (The compiled
#'   routine behind [simulate_grouped()] counts strictly more extreme
#'   simulations instead, which is anti-conservative here; this test does
#'   not use it.)
#'
#' @param U The scores: a numeric matrix, groups x scores, or a list of them
#'   for a scan.
#' @param row_cov Null covariance between the groups (rows of `U`), a
#'   symmetric positive semi-definite matrix, or a list (one per set, matched
#'   by name when both it and `U` are named, by position when neither is).
#' @param col_cov Null covariance between the scores (columns of `U`), or a
#'   list (one per set, matched as `row_cov`).
#' @param inner_powers Inner powers: positive whole numbers and `Inf`, no
#'   power twice.
#' @param outer_powers Outer powers: positive whole numbers, no power twice.
#' @param abs If `TRUE`, statistics are formed from the magnitudes of the
#'   scores (observed and simulated). (The name is kept for existing
#'   callers.)
#' @param n_null Number of simulations of the null scores, at least 1; by
#'   default a single set stops early in rounds of up to 1e6 draws and, for
#'   a scan, enough to reach its Bonferroni threshold (see
#'   [adaptive_test()]); rounds too large to hold
#'   are streamed in bounded memory, as there.
#' @inheritParams adaptive_test
#' @return A "tovl_test" object (see [adaptive_test()]) whose statistics and
#'   null columns are named "inner,outer"; its "settings" name the counting
#'   rule under "counting". A "tovl_scan" for a list `U`.
#' @export
#' @examples
#' set.seed(1)
#' U <- rbind(trait1 = c(2.2, 0.4, 1.9, -0.3), trait2 = c(1.8, 0.1, 2.4, 0.2))
#' adaptive_test_grouped(U, row_cov = matrix(c(1, 0.5, 0.5, 1), 2),
#'                       col_cov = diag(4), n_null = 300)
adaptive_test_grouped <- function(U, row_cov, col_cov,
                                  inner_powers = c(1, 2, 4, 8, Inf),
                                  outer_powers = c(1, 2, 4, 8),
                                  n_null = NULL, abs = FALSE, cores = 1, keep_null = FALSE,
                                  on_error = NULL, stopping = "auto", timeout = NULL,
                                  control = scan_control()) {
  keep_null <- check_flag(keep_null)
  inner_powers <- check_test_powers(inner_powers)
  outer_powers <- check_test_powers(outer_powers, allow_inf = FALSE)
  abs <- check_flag(abs)
  scores <- check_sets(U, "U", function(u, name) check_matrix(u, name))
  rows <- check_paired(frame_as_matrix(row_cov, "row_cov"), "row_cov", scores, given_names(U),
                       function(v, name, u) check_covariance(v, name, nrow(u), "nrow(U)"))
  cols <- check_paired(frame_as_matrix(col_cov, "col_cov"), "col_cov", scores, given_names(U),
                       function(v, name, u) check_covariance(v, name, ncol(u), "ncol(U)"))
  is_scan <- is.list(U)
  plan <- null_plan(stopping, n_null, length(scores), is_scan, keep_null,
                    length(inner_powers) * length(outer_powers))
  settings <- new_settings("grouped scores", "simulation", plan$n_null,
                           grouped_labels(inner_powers, outer_powers),
                           inner_powers = inner_powers, outer_powers = outer_powers,
                           abs = abs)
  jobs <- Map(function(u, r, c) list(u = u, rows = r, cols = c), scores, rows, cols)
  worker <- set_worker(grouped_preparer(inner_powers, outer_powers, abs), settings, plan)
  run_sets(jobs, cores, is_scan, worker, scan_control_of(control, on_error, timeout))
}

#' The function that makes the problem of one grouped set. The null rows
#' are drawn here by [stats::rnorm()] and not by the compiled grouped
#' routine: that routine returns only, for each observed statistic, the
#' count of strictly larger simulated ones, while the rank rule needs the
#' simulated statistics themselves (ties counted, and each null row's own
#' p-value for the adaptive minimum).
#' @noRd
grouped_preparer <- function(inner_powers, outer_powers, abs) {
  force(inner_powers)
  force(outer_powers)
  force(abs)
  function(job) {
    u <- job$u
    observed <- matrix(as.vector(if (abs) base::abs(u) else u), 1L)
    statistic <- grouped_statistics(observed, nrow(u), inner_powers, outer_powers)[1L, ]
    warn_overflow(statistic)
    row_root <- checked_factor(job$rows, "row_cov")
    col_root <- checked_factor(job$cols, "col_cov")
    draw <- function(n) {
      simulate_grouped_null(row_root, col_root, inner_powers, outer_powers, n, abs)
    }
    new_problem(u, NULL, draw, n_features = length(u), statistic = statistic)
  }
}

#' Two-level statistics of score matrices given as rows: row b holds one
#' groups x scores matrix in column order (`n_groups` groups). Columns are
#' the pairs of powers, inner power major.
#' @noRd
grouped_statistics <- function(rows, n_groups, inner_powers, outer_powers) {
  n_scores <- ncol(rows) %/% n_groups
  of_group <- lapply(seq_len(n_groups), function(t) t + n_groups * (seq_len(n_scores) - 1L))
  out <- lapply(inner_powers, function(g) {
    group <- vapply(of_group, function(j) {
      if (is.infinite(g)) {
        do.call(pmax, lapply(j, function(c) base::abs(rows[, c])))
      } else {
        rowSums(rows[, j, drop = FALSE]^g)
      }
    }, numeric(nrow(rows)))
    group <- matrix(group, nrow(rows))
    vapply(outer_powers, function(h) rowSums(group^h), numeric(nrow(rows)))
  })
  out <- matrix(unlist(out), nrow(rows))
  colnames(out) <- grouped_labels(inner_powers, outer_powers)
  out
}

#' `n` simulated null statistic rows of the grouped test, formed in blocks
#' so that the scores held at once stay small next to the result: vec(U) =
#' (F_C x F_R) vec(Z) gives the scores of a block in one product.
#' @noRd
simulate_grouped_null <- function(row_root, col_root, inner_powers, outer_powers, n,
                                  absolute) {
  n_groups <- nrow(row_root)
  size <- n_groups * nrow(col_root)
  map <- t(kronecker(col_root, row_root))
  null <- matrix(0, n, length(inner_powers) * length(outer_powers))
  block <- max(1L, 2^16 %/% size)
  for (start in seq(1, n, by = block)) {
    at <- start:min(n, start + block - 1)
    z <- matrix(stats::rnorm(length(at) * size), length(at), size, byrow = TRUE)
    u <- z %*% map
    if (absolute) u <- base::abs(u)
    null[at, ] <- grouped_statistics(u, n_groups, inner_powers, outer_powers)
  }
  colnames(null) <- grouped_labels(inner_powers, outer_powers)
  null
}
