# Statistics and p-values shared by the high-level tests: the observed
# power-sum statistics, the rank rule (1 + count) / (B + 1) and the
# "tovl_test" object that carries them.

#' Observed power-sum statistics, named after the powers.
#' @noRd
power_statistics <- function(scores, powers) {
  stats::setNames(vapply(powers, function(g) {
    if (is.infinite(g)) max(base::abs(scores)) else sum(scores^g)
  }, 0), power_labels(powers))
}

#' sorting: row 1 is the observed row, rows 2..B+1 are the null ones. Each
#' entry is (number of the B + 1 magnitudes at least as large) / (B + 1).
#' A NaN statistic ranks as the least extreme.
#' @noRd
rank_pvalues <- function(observed, null) {
  n <- nrow(null) + 1L
  vapply(seq_along(observed), function(g) {
    a <- base::abs(c(observed[g], null[, g]))
    a[is.na(a)] <- -Inf
    (n - findInterval(a, sort(a), left.open = TRUE)) / n
  }, numeric(n))
}

#' A "tovl_test" object; with a null matrix, its p-values by the rank rule.
#' @noRd
new_test <- function(scores, statistic, null, settings) {
  test <- list(scores = scores, statistic = statistic, p.value = NULL,
               p.adaptive = NULL, null = null, null_minp = NULL,
               settings = settings)
  if (!is.null(null)) {
    p <- rank_pvalues(statistic, null)
    minp <- do.call(pmin, lapply(seq_len(ncol(p)), function(g) p[, g]))
    test$p.value <- stats::setNames(p[1L, ], names(statistic))
    test$p.adaptive <- sum(minp <= minp[1L]) / length(minp)
    test$null_minp <- minp[-1L]
  }
  structure(test, class = "tovl_test")
}
