# Statistics and p-values shared by the high-level tests: the observed
# power-sum statistics, the one rank rule (1 + count) / (B + 1), the
# adaptive p-value of the smallest p-value, the settings every result
# carries and the "tovl_test" object that holds them.

#' The counting rule of every high-level test, as results and printouts name
#' it.
#' @noRd
rank_rule <- "(1 + number of null statistics at least as extreme) / (B + 1)"

#' Observed power-sum statistics of a score vector, named after the powers:
#' in compiled code, each sum as colSums adds the scores raised by R's `^`
#' (in order and in long double), the maximum as pmax takes the magnitudes.
#' @noRd
power_statistics <- function(scores, powers) {
  statistic <- .Call("Tovl_observed_statistics", as.double(scores), drop(power_codes(powers)),
                     PACKAGE = "Tovl")
  stats::setNames(statistic, power_labels(powers))
}

#' The magnitudes of a statistic, a NaN ranking as the least extreme.
#' @noRd
magnitudes <- function(x) {
  a <- base::abs(x)
  a[is.na(a)] <- -Inf
  a
}

#' Relative tolerance within which a null statistic counts as tied with
#' the one it is compared to. A power sum of m terms carries rounding of
#' about m * g * 2^-53 relative, far below 1e-9 for any real set, so
#' statistics equal in exact arithmetic (discrete traits, rare variants)
#' count as ties however their last bits fell; statistics of continuous data
#' that differ by less than 1e-9 relative are too rare to move a p-value.
#' @noRd
tie_tolerance <- 1e-9

#' P-values by the rank rule of the `statistic`s against the columns of the
#' double matrix `null`, in compiled code: `p_value`, the p-value of each
#' observed statistic, and `minp`, the smallest p-value of each of the
#' B + 1 rows (the observed row first). Entry i of column g is (number of
#' the B + 1 magnitudes of the column, the observed one counted, at least
#' as large as entry i within [tie_tolerance]) / (B + 1); NaN ranks as the
#' least extreme.
#' @noRd
rank_pvalues <- function(statistic, null) {
  if (!is.double(null)) storage.mode(null) <- "double"
  .Call("Tovl_rank_pvalues", as.double(statistic), null, 1 - tie_tolerance,
        PACKAGE = "Tovl")
}

#' The number of null rows ranking at least as extreme as the observed
#' data when ties in the smallest p-value are broken by the next smallest
#' p-values in turn (rows whose sorted p-values all equal the observed ones
#' count). The rows are exchangeable under the null and the order treats
#' them alike, so (1 + this count) / (B + 1) is a valid p-value as the
#' rank rule's is, and with continuous statistics an exact one. `p_value`
#' and `null_minp` are those of [rank_pvalues()].
#' @noRd
untied_as_extreme <- function(statistic, p_value, null, null_minp) {
  observed <- min(p_value)
  tied <- which(null_minp == observed)
  mine <- sort(p_value)
  rows <- null_row_pvalues(statistic, null, tied)
  sum(null_minp < observed) + sum(apply(rows, 1, function(p) {
    p <- sort(p)
    differ <- which(p != mine)
    length(differ) == 0L || p[differ[1L]] < mine[differ[1L]]
  }))
}

#' The p-values by the rank rule of the null rows `rows` of `null` (one row
#' of the result each): the entries [rank_pvalues()] takes the smallest of,
#' by the same arithmetic.
#' @noRd
null_row_pvalues <- function(statistic, null, rows) {
  n <- nrow(null) + 1
  observed <- magnitudes(statistic)
  shrink <- 1 - tie_tolerance
  matrix(vapply(seq_len(ncol(null)), function(g) {
    a <- magnitudes(null[, g])
    x <- a[rows] * shrink
    below <- vapply(x, function(v) sum(a < v), 0) + (observed[g] < x)
    (n - below) / n
  }, numeric(length(rows))), length(rows))
}

#' (1 + count) / (B + 1), in doubles so that B = 2^31 - 1 stays finite.
#' @noRd
plus_one_pvalue <- function(count, n_null) (count + 1) / (as.double(n_null) + 1)

#' The settings every "tovl_test" carries, with the same fields whatever
#' the test: `test` says which test made it, `family` and `model` the null
#' model of individual data (its family and label; NA otherwise) and
#' `kinship` its kinship's size; fields a test does not use are NA or NULL.
#' @noRd
new_settings <- function(test = c("individual data", "summary statistics", "grouped scores",
                                  "meta-analysis"),
                         method = c("permutation", "simulation", "bootstrap"), n_null, powers,
                         family = NA_character_, n_subjects = NA_integer_,
                         n_covariates = NA_integer_, n_features = NA_integer_,
                         weights = NULL, beta_shapes = NULL, standardize = FALSE,
                         inner_powers = NULL, outer_powers = NULL, abs = NA,
                         coding = NULL, tails = NULL, condition = NULL, n_studies = NA_integer_,
                         model = NA_character_, kinship = NULL) {
  list(test = match.arg(test), method = match.arg(method), family = family,
       n_null = n_null, counting = rank_rule, powers = powers,
       n_subjects = n_subjects, n_covariates = n_covariates, n_features = n_features,
       weights = weights, beta_shapes = beta_shapes, standardize = standardize,
       inner_powers = inner_powers,
       outer_powers = outer_powers, abs = abs, coding = coding, tails = tails,
       n_tail_draws = NA_integer_, condition = condition, n_studies = n_studies,
       model = model, kinship = kinship, stopping = NULL)
}

#' The `n` x `n_col` null matrix from `draw(rows)`, which gives the next
#' `rows` null rows each time, asked for in blocks and written into place:
#' the compiled routines hold each result twice while they hand it to R,
#' so blocks of at most a sixteenth (and at least 2^16 rows, where the
#' calls cost nothing next to the work) keep that to a small share.
#' @noRd
draw_null <- function(draw, n, n_col) {
  block <- min(n, max(2^16, ceiling(n / 16)))
  null <- NULL
  for (start in seq(1, n, by = block)) {
    rows <- draw(min(block, n - start + 1))
    if (is.null(null)) {
      if (nrow(rows) == n) return(rows)
      null <- matrix(0, n, n_col, dimnames = list(NULL, colnames(rows)))
    }
    null[start:(start + nrow(rows) - 1), ] <- rows
    rm(rows)
    # Each block leaves garbage twice its size; collected at once, it does
    # not pile up next to the null matrix.
    gc(verbose = FALSE)
  }
  null
}

#' A "tovl_test" object with its p-values by the rank rule.
#' @noRd
new_test <- function(scores, statistic, null, settings) {
  n <- nrow(null) + 1
  ranked <- rank_pvalues(statistic, null)
  minp <- ranked$minp
  structure(list(scores = scores, statistic = statistic,
                 p.value = stats::setNames(ranked$p_value, names(statistic)),
                 p.adaptive = sum(minp <= minp[1L]) / n, null = null,
                 null_minp = minp[-1L], settings = settings),
            class = "tovl_test")
}
