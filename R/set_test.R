# The test of one feature set, used by every exported test: a "problem"
# (the scores, their observed statistics and a function drawing null
# statistic rows by the chosen route) tested in rounds of null draws under
# a stopping rule, one round of n_null without one. Scans run this on their
# workers through scan.R, which never calls back here.

#' The test of one set's `problem` under `settings`: null draws in rounds
#' under `rule` (NULL: one round of `settings$n_null`), the p-values by the
#' rank rule after each. `report(n)` is told the draws after each round.
#' The problem's `info` (what the set reports: imputed calls, variants
#' dropped, ...) is kept in the result.
#' @noRd
test_set <- function(problem, settings, rule = NULL, report = function(n) NULL) {
  settings$n_features <- problem$n_features
  n_stat <- length(settings$powers)
  totals <- if (is.null(rule)) settings$n_null else round_totals(rule, settings$n_null)
  null <- NULL
  for (total in totals) {
    # The memory of the rounds actually run, not of the most a set may get.
    check_memory("n_null", total, peak_doubles$adaptive(total, n_stat))
    more <- draw_null(problem$draw, total - NROW(null), n_stat)
    null <- if (is.null(null)) more else rbind(null, more)
    rm(more)
    report(total)
    settings$n_null <- total
    test <- new_test(problem$scores, problem$statistic, null, settings)
    if (!is.null(rule) && sum(test$null_minp <= min(test$p.value)) >= rule$hits) break
  }
  test[names(problem$info)] <- problem$info
  test
}

#' The per-set function of a test: `prepare(job)` makes the set's problem,
#' [test_set()] tests it and, in a scan without `keep_null`, only the small
#' results are kept.
#' @noRd
set_worker <- function(prepare, settings, rule, keep_null) {
  # Forced, so that the function shipped to workers holds the values and not
  # the caller's frame.
  force(prepare)
  force(settings)
  force(rule)
  force(keep_null)
  function(job, report = function(n) NULL) {
    test <- test_set(prepare(job), settings, rule, report)
    if (!keep_null) test[c("null", "null_minp")] <- list(NULL)
    test
  }
}

#' A set's problem from its scores `scores` and `draw(n)`, which gives n
#' more null statistic rows: each call continues the generator's stream, so
#' two calls give the rows of one call of their sum.
#' @noRd
new_problem <- function(scores, powers, draw, info = list(), n_features = length(scores),
                        statistic = power_statistics(scores, powers)) {
  list(scores = scores, statistic = statistic, draw = draw, info = info,
       n_features = n_features)
}

#' The problem of one feature matrix `g` of individual data, against the
#' fitted null `model`: genotypes prepared by `coding`, weighted and
#' standardised as `settings` say, null rows by the settings' method.
#' @noRd
individual_problem <- function(g, model, settings, coding) {
  prepared <- prepare_genotypes(g, coding)
  g <- scale_features(prepared$genotypes, prepared$kept, model, settings)
  scores <- drop(crossprod(g, null_residuals(model)))
  powers <- settings$powers
  statistic <- power_statistics(scores, powers)
  draw <- switch(settings$method,
    permutation = {
      # Residuals permuted against the covariate-adjusted features: the
      # observed scores stay the same, and the null ones no longer carry the
      # features' dependence on the covariates.
      left <- t(adjusted_features(model, g))
      residuals <- null_residuals(model)
      function(n) permute_null(left, residuals, powers, n)
    },
    simulation = {
      root <- checked_factor(score_covariance(model, g), "the null covariance of the scores",
                             "rescale y or G")
      function(n) simulate_null(root, powers, n)
    })
  # After the covariance checks, whose errors say more than this warning.
  warn_overflow(statistic)
  new_problem(scores, powers, draw, prepared$info, statistic = statistic)
}

#' `g` with feature j multiplied by its weight and, for `standardize`,
#' divided by the null standard deviation of its score, so that the scores
#' become (weighted) z-scores. Without either, `g` itself. `kept` are the
#' positions of g's columns among the set's features as given, for weights
#' given per feature.
#' @noRd
scale_features <- function(g, kept, model, settings) {
  weights <- settings$weights
  scale <- if (identical(weights, "beta")) {
    beta_weights(g, settings$beta_shapes)
  } else if (!is.null(names(weights))) {
    # Weights named by variant belong to a scan over a genotype source.
    unname(weights[colnames(g)])
  } else if (!is.null(weights)) {
    weights[kept]
  }
  if (settings$standardize) {
    sd <- sqrt(diag(score_covariance(model, g)))
    # A feature without variation (a monomorphic variant) has a score of
    # rounding noise; it gets no weight rather than an infinite one.
    flat <- sd <= 1e-8 * max(sd)
    if (all(flat)) stop_arg("no feature varies after adjusting for the covariates")
    scale <- (if (is.null(scale)) 1 else scale) * ifelse(flat, 0, 1 / sd)
  }
  if (is.null(scale)) return(g)
  g * rep(scale, each = nrow(g))
}

#' The total number of draws after each round, the last being `n_null`.
#' @noRd
round_totals <- function(rule, n_null) {
  # In doubles: the product of two counts can pass the largest integer.
  totals <- min(rule$first_round, n_null)
  while (totals[length(totals)] < n_null) {
    totals <- c(totals, as.integer(min(as.double(totals[length(totals)]) * rule$growth, n_null)))
  }
  totals
}
