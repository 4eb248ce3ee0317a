# Routes that say where they fail: measures, per set, of how far the null a
# route draws from is from the one it stands for, the thresholds past which
# it was measured to lose its level (data-raw/route_guards.R) and the one
# message a test gives for the sets past them.

#' How far the normal null of the simulation route is from the scores of
#' a quantitative trait: the largest |skewness| of a score, \eqn{\kappa_3
#' \sum_i \tilde g_{ij}^3 / (\sigma^2 \sum_i \tilde g_{ij}^2)^{3/2}}, with
#' \eqn{\kappa_3}, \eqn{\sigma^2} the residuals' third and second moments
#' and \eqn{\tilde g} the covariate-adjusted features. A skewed or discrete
#' trait carried by few minor alleles gives skewed scores.
#' @noRd
score_skewness <- function(model, g) {
  r <- null_residuals(model)
  gt <- adjusted_features(model, g)
  kappa3 <- mean(r^3)
  sigma2 <- mean(r^2)
  # Squares times the features, not `^3`: R's power of 3 calls pow() per
  # value, a quarter of a cheap set's time.
  gt2 <- gt * gt
  skew <- kappa3 * colSums(gt2 * gt) / (sigma2 * colSums(gt2))^1.5
  max(c(0, base::abs(skew[is.finite(skew)])))
}

#' How far the permutation null of a binary trait is from the model's: the
#' largest |log| ratio of a score's permutation variance, \eqn{\bar{r^2}
#' \sum_i \tilde g_{ij}^2}, to its variance under the logistic model,
#' \eqn{\sum_i \tilde g_{ij}^2 \mu_i (1 - \mu_i)}. Covariates (or
#' conditioning variants) that predict both the genotypes and the trait
#' pull them apart.
#' @noRd
permutation_variance_ratio <- function(model, g) {
  r <- null_residuals(model)
  mu <- bootstrap_means(model)
  gt <- adjusted_features(model, g)
  ratio <- mean(r^2) * colSums(gt^2) / colSums(gt^2 * mu * (1 - mu))
  max(c(0, base::abs(log(ratio[is.finite(ratio) & ratio > 0]))))
}

#' The measured thresholds of the route checks (data-raw/route_guards.R):
#' below a skewness of 0.5 the simulation route held its level at 0.05,
#' 0.01 and 0.001 on every design; from 0.5 to 0.75 it rejected 0.012 at
#' 0.01 and 0.0018 at 0.001. Permutation of a binary trait held it with
#' permutation variances within 5% (log ratio) of the model's, and from 5%
#' to 10% rejected 0.058 at 0.05 and 0.014 at 0.01.
#' @noRd
route_thresholds <- list(skewness = 0.5, variance_ratio = 0.05)

#' The warning of one set's route, or NULL: the simulation route of a
#' quantitative trait with scores skewed past the threshold, permutation
#' of a binary trait whose permutation variances stray from the model's.
#' @noRd
route_check <- function(model, g, settings) {
  if (!inherits(model, c("tovl_null_linear", "tovl_null_logistic"))) return(NULL)
  if (settings$method == "simulation" && identical(settings$family, "gaussian")) {
    if (score_skewness(model, g) > route_thresholds$skewness) return("skewed_simulation")
  }
  if (settings$method == "permutation" && identical(settings$family, "binomial")) {
    if (permutation_variance_ratio(model, g) > route_thresholds$variance_ratio) {
      return("confounded_permutation")
    }
  }
  NULL
}

#' One message for the sets of a test (a "tovl_test" or a scan) whose route
#' was flagged by [route_check()], naming the route that holds.
#' @noRd
report_routes <- function(result) {
  tests <- if (inherits(result, "tovl_test")) list(set = result) else result
  flags <- vapply(tests, function(t) {
    if (is.list(t) && !is.null(t$route_warning)) t$route_warning else NA_character_
  }, "")
  what <- c(
    skewed_simulation = sprintf(paste(
      "a score is skewed (skewness above %g: a skewed or discrete trait on few minor",
      "alleles), where the normal null of method = \"simulation\" was measured to reject",
      "0.016 at 0.01 and 0.0029 at 0.001: method = \"permutation\" holds its level"),
      route_thresholds$skewness),
    confounded_permutation = sprintf(paste(
      "the covariates predict the genotypes and the trait (a score's permutation variance",
      "is more than %g%% off its variance under the model), where permuting the residuals",
      "of a binary trait was measured to reject 0.058 to 0.082 at 0.05 and 0.014 to 0.022",
      "at 0.01: method = \"bootstrap\" holds its level"),
      100 * route_thresholds$variance_ratio))
  for (flag in names(what)) {
    hit <- which(flags %in% flag)
    if (length(hit) == 0L) next
    where <- if (inherits(result, "tovl_test")) "In this set" else
      sprintf("In %d of %d sets (first: %s)", length(hit), length(tests), names(tests)[hit[1L]])
    message(where, ", ", what[[flag]])
  }
  invisible(result)
}
