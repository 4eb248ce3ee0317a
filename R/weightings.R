# weightings(): the family of variant weightings an adaptive test adapts
# over, as it adapts over powers, and what a set's scores are under each
# member of it.

#' A family of weightings for the adaptive test
#'
#' An option for [adaptive_test()]'s `weights`: the scores are formed under
#' each weighting of the family, every power's statistic is computed under
#' each, and the adaptive test takes the smallest p-value over all powers x
#' weightings. The null statistics of every weighting come from the same
#' null draws (the same simulated scores, permutations or bootstrap
#' traits), and each p-value, and the smallest of each null row, are
#' counted by the one rank rule among them, so the adaptive p-value keeps
#' the rule's exactness: no combination of p-values is approximated.
#'
#' The default family, used for genotypes by `weights = "auto"`, holds the
#' Beta(1, 25) weights of the minor allele frequency, which favour rare
#' variants, and equal weights on minor-allele counts, under which common
#' variants (whose scores have the larger variances) carry the most
#' weight. With rare weights alone a common causal variant is all but
#' invisible; with equal weights alone rare causal variants are drowned by
#' the common ones. The test reports which power and weighting gave the
#' smallest p-value.
#'
#' On real genotypes, snpStats' `for.exercise` (1,000 subjects of a
#' case-control study, 28,501 SNPs of one chromosome; the case-control
#' status with the stratum as covariate) scanned in 1,283 windows of 100 kb
#' by the default call (`n_null = 1e5`), the windows of the two strongest
#' per-SNP associations (logistic score tests with the stratum, p = 1.9e-8
#' and 1.4e-6) rank 1 and 2 (adaptive p-values 4.1e-7 and 1.5e-5), where
#' Beta(1, 25) weights alone rank them 676 and 313; the windows' ranks
#' correlate with those of their best SNP's p-value at 0.71 (Spearman) by
#' default and 0.35 with Beta weights alone (data-raw/real_data_windows.R).
#'
#' @section Null draws and tail estimates: Every weighting's null scores
#'   come from one draw: the first weighting's scores (simulated, or of one
#'   permutation or bootstrap trait), formed as its own test forms them, are
#'   multiplied by each other weighting's weights over the first's before
#'   the statistics. The first weighting's null statistics are therefore
#'   those of its own test, bit for bit, the generator advances as for one
#'   weighting, and a draw of two weightings costs 1.40 times one by
#'   simulation and 0.94-0.97 times one by permutation and the bootstrap
#'   (`bench/bench-weightings.R`, 20 variants, nine powers, one thread, a
#'   loaded machine of 15 cores).
#'
#'   Tail estimation ([importance_sampling()]) runs over the whole family:
#'   one tilted draw gives every weighting's scores, the mixture holds
#'   components for every weighting and power (each weighting's directions
#'   and tilt of its quadratic form found in its own basis of the common
#'   space), and the adaptive estimate is the weighted share of draws whose
#'   smallest tail over all weightings and powers is at most the smallest
#'   observed one. So a default single test by simulation or the bootstrap
#'   resolves p-values near 1e-8 under the family as under one weighting.
#'
#' @section Power and level: Power of the default call beside three
#'   standard tests, each with Beta(1, 25) weights: burden (normal p-value),
#'   the quadratic test \eqn{\sum_j w_j^2 U_j^2}{sum_j w_j^2 U_j^2} (p-value
#'   by numerical inversion of its characteristic function) and max-|Z|
#'   (counted over 1e5 normal draws). n = 1,000 subjects, 25 variants (20 of
#'   minor allele frequency 0.002 to 0.02, five of 0.05 to 0.4), 500 data
#'   sets per design, every test on the same data sets; the call is the
#'   default one, self-deepening (rounds that stop once the p-value is
#'   settled, tail estimation beyond 10,000 draws), by the bootstrap for the
#'   binary trait and by simulation for the quantitative ones (whose
#'   default, permutation, takes about a minute a data set below p = 1e-5);
#'   data-raw/weightings_power.R. Rejection rates at 0.01 and 0.001 of the
#'   default, of the adaptive test over the powers with the Beta weights
#'   alone (`weights = "beta"`) and of the standard tests, and the default's
#'   share of the best standard test (its standard error, a bootstrap over
#'   the data sets, in brackets). The designs: three rare causal variants
#'   with effects in one direction; six in both directions; one common
#'   causal variant (frequency 0.3) among rare ones; 13 of the 25 causal;
#'   a binary trait at 20% prevalence with four rare causal variants:
#'
#'   | design | default | Beta alone | burden | quadratic | max Z | default / best |
#'   |---|---|---|---|---|---|---|
#'   | 3 rare, one way | .65 .42 | .69 .47 | .22 .08 | .68 .43 | .63 .37 | .95 (.02) .97 (.04) |
#'   | 6 rare, both ways | .94 .83 | .95 .86 | .01 .00 | .97 .92 | .82 .51 | .97 (.01) .90 (.01) |
#'   | 1 common | .74 .50 | .01 .00 | .01 .00 | .01 .00 | .72 .48 | 1.03 (.02) 1.03 (.03) |
#'   | 13 of 25 | .56 .30 | .08 .01 | .10 .02 | .05 .01 | .28 .10 | 2.02 (.13) 3.02 (.38) |
#'   | binary, 4 rare | .53 .28 | .60 .33 | .26 .09 | .65 .42 | .51 .24 | .82 (.03) .68 (.03) |
#'
#'   The default is within 0.9 of the best test on every quantitative
#'   design, at 0.001 with six rare causal variants only just. On the
#'   binary design it is not, and the loss is the adaptive minimum's, not
#'   the route's: the quadratic test's own p-value on the bootstrap's draws
#'   rejects .64 and .39, as many as the normal quadratic test at its true
#'   level (.64 and .39 at the thresholds where it rejects 0.01 and 0.001
#'   of 20,000 null data sets, data-raw/standard_tests_level.R; at the
#'   nominal ones it rejects 0.011 and 0.0013 of them); adapting over the
#'   nine powers takes it to .60 and .33, and over the two weightings to
#'   .53 and .28. The default's
#'   p-values reach below 1e-10 on that design, so no floor costs power at
#'   0.001. (max-|Z|'s normal p-value does not hold its level there: 0.020
#'   and 0.0032 at 0.01 and 0.001.) Under the null (1,000 data sets of the
#'   quantitative designs, 1,000 of the binary one) the default rejected
#'   0.043, 0.011 and 0.004 at 0.05, 0.01 and 0.001 on the quantitative
#'   trait, 0.053, 0.013 and 0.003 on the binary one (standard errors
#'   0.007, 0.003 and 0.001). Four of 1,000 at 0.001 has a chance of 0.02
#'   at the level; the smallest of them, 5.8e-6, is of a data set whose
#'   linear regression on the allele count sum gives p = 8.7e-7, and the
#'   20,000 null sets of data-raw/route_levels.R give 0.00075 by
#'   simulation and 0.0012 by the bootstrap.
#'
#' @param members The weightings of the family, one or more of `"beta"`
#'   (the Beta(`beta_shape1`, `beta_shape2`) density at each variant's
#'   minor allele frequency) and `"equal"` (every variant weighs 1), in
#'   the order the results list them.
#' @param beta_shape1,beta_shape2 The shapes of the Beta density.
#' @param own `NULL`, or weights of your own that join the family as
#'   member `"own"`: one non-negative number per feature (for a scan over
#'   a genotype source, named by variant), as `weights` takes them.
#' @return A "tovl_weightings" object.
#' @seealso [adaptive_test()]
#' @export
#' @examples
#' weightings()
#' weightings(c("beta", "equal"), beta_shape2 = 10)
weightings <- function(members = c("beta", "equal"), beta_shape1 = 1, beta_shape2 = 25,
                       own = NULL) {
  if (!is.character(members) || anyNA(members) || anyDuplicated(members) ||
      !all(members %in% c("beta", "equal"))) {
    stop_arg("members must name each weighting once: \"beta\", \"equal\" or both")
  }
  check_beta_shapes(beta_shape1, beta_shape2)
  if (!is.null(own)) {
    check_weight_values(own)
    members <- c(members, "own")
  }
  if (length(members) == 0L) stop_arg("a family of weightings needs at least one member")
  structure(list(members = members, beta_shapes = c(beta_shape1, beta_shape2), own = own),
            class = "tovl_weightings")
}

#' @export
print.tovl_weightings <- function(x, ...) {
  cat("Weightings: ", weightings_label(x), "\n", sep = "")
  invisible(x)
}

#' The family in words, as the results table names it: "beta(1,25)+equal".
#' @noRd
weightings_label <- function(family) {
  paste(member_label(family$members, family$beta_shapes), collapse = "+")
}

#' Members of a family as results name them: "beta(1,25)", "equal", "own".
#' @noRd
member_label <- function(members, beta_shapes) {
  ifelse(members == "beta", sprintf("beta(%g,%g)", beta_shapes[1L], beta_shapes[2L]), members)
}

#' Checks the two shapes of the Beta weights.
#' @noRd
check_beta_shapes <- function(beta_shape1, beta_shape2) {
  for (shape in list(list(beta_shape1, "beta_shape1"), list(beta_shape2, "beta_shape2"))) {
    v <- shape[[1L]]
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
      stop_arg(shape[[2L]], " must be one positive finite number")
    }
  }
}

#' Checks weights given as numbers: finite and not negative.
#' @noRd
check_weight_values <- function(weights, name = "weights") {
  if (!is.numeric(weights) || !is.null(dim(weights))) {
    stop_arg(name, " must be a numeric vector")
  }
  if (!all(is.finite(weights)) || any(weights < 0)) {
    stop_arg(name, " must be finite and not negative")
  }
}

#' Whether a test's weights are a family of several weightings.
#' @noRd
is_family <- function(weights) inherits(weights, "tovl_weightings")

#' The single-weighting settings of each member of a family, as
#' [feature_scale()] reads them: "beta" with its shapes, NULL for equal
#' weights, the own numbers.
#' @noRd
member_settings <- function(settings) {
  family <- settings$weights
  lapply(stats::setNames(family$members, family$members), function(member) {
    settings$weights <- switch(member, beta = "beta", equal = NULL, own = family$own)
    settings$beta_shapes <- family$beta_shapes
    settings
  })
}

#' The names of a family's statistics, weighting by weighting and power by
#' power within each: "beta:1", ..., "equal:Inf".
#' @noRd
family_labels <- function(members, powers) {
  paste(rep(members, each = length(powers)), power_labels(powers), sep = ":")
}

#' The number of statistics of each null row under `settings`: powers x
#' weightings.
#' @noRd
n_statistics <- function(settings) {
  weights <- settings$weights
  length(settings$powers) * if (is_family(weights)) length(weights$members) else 1L
}

#' The family `weights = "auto"` gives genotypes: the Beta weights (of the
#' shapes given, for the deprecated `beta_shape1`, `beta_shape2`) and
#' equal weights.
#' @noRd
default_weightings <- function(beta_shape1 = 1, beta_shape2 = 25) {
  weightings(beta_shape1 = beta_shape1, beta_shape2 = beta_shape2)
}

#' The tail estimation of a test of scores given as summaries (whose
#' estimates run over one weighting) under `weights`: as `checked` says for
#' one weighting; a family counts every draw (by default) and refuses an
#' explicit [importance_sampling()]. Tests of individual data estimate
#' over the family ([family_tail()]).
#' @noRd
family_tails <- function(checked, tails, weights) {
  if (!is_family(weights)) return(checked)
  if (inherits(tails, "tovl_tails")) {
    stop_arg("tails = importance_sampling() estimates the p-values of one weighting: give ",
             "it with weights = \"beta\", NULL or your own weights, not a family of weightings")
  }
  NULL
}

#' What `weights = "auto"` gives genotypes in a test whose estimates run
#' over one weighting: the family of [default_weightings()], or, with an
#' explicit [importance_sampling()], the Beta weights alone, as such calls
#' gave before the family ([note_auto_weights()] says so).
#' @noRd
auto_weights <- function(tails, beta_shape1, beta_shape2) {
  if (inherits(tails, "tovl_tails")) "beta" else default_weightings(beta_shape1, beta_shape2)
}

#' The message of a test whose `weights = "auto"` gave genotypes the Beta
#' weights alone for its tail estimation (`used`, the checked weights).
#' @noRd
note_auto_weights <- function(weights, used, tails) {
  if (identical(weights, "auto") && identical(used, "beta") && inherits(tails, "tovl_tails")) {
    message("tails = importance_sampling() estimates the p-values of one weighting: the ",
            "genotypes get the Beta weights alone (weights = \"beta\"), not the family of ",
            "weightings()")
  }
}
