# adaptive_test(): the adaptive power-sum test from individual data (trait,
# features, covariates), by permutation of the residuals or by simulation.

#' Adaptive power-sum association test from individual data
#'
#' Tests a set of features (the columns of `G`, for example the variant
#' codings of a gene) for association with a trait `y`, adjusting for
#' `covariates`. The scores are \eqn{U_j = \sum_i G_{ij} (y_i - \hat
#' y_i)}{U_j = sum_i G[i, j] (y[i] - fit[i])}, \eqn{\hat y}{fit} being the
#' fit of the null model (intercept and covariates; linear regression for
#' `family = "gaussian"`, logistic for `"binomial"`). For each power g the
#' statistic is \eqn{\sum_j U_j^g}{sum_j U_j^g}, for `Inf` it is
#' \eqn{\max_j |U_j|}{max_j |U_j|}; the adaptive test takes the smallest of
#' their p-values. Power `Inf` is the largest unstandardised score: the
#' scores of common variants have the larger variances, so they dominate it
#' unless the scores are standardised (`standardize = TRUE`, the usual
#' max-|Z| test) or weighted.
#'
#' The null distribution comes either from `n_null` permutations of the
#' residuals \eqn{y - \hat y}{y - fit} against the covariate-adjusted
#' features \eqn{\tilde G = (I - X (X^T W X)^{-1} X^T W) G}{G~ = (I - X
#' (X'WX)^-1 X'W) G} (`method = "permutation"`, through [permute_null()];
#' the adjusted features give the same observed scores, and their permuted
#' scores no longer carry any dependence of the features on the
#' covariates, which would make the test conservative) or from `n_null`
#' draws of \eqn{U \sim N(0, V)}{U ~ N(0, V)} (`method = "simulation"`,
#' through [simulate_null()]), where V is the covariance of U under the
#' null model: \eqn{\hat\sigma^2 G^T (I - H) G} for the linear model and
#' \eqn{G^T W G - G^T W X (X^T W X)^{-1} X^T W G}, \eqn{W = diag(\hat\mu
#' (1 - \hat\mu))}, for the logistic model (W = I for the linear one).
#'
#' @section P-values: One counting rule, "(1 + number at least as
#'   extreme) / (B + 1)", for every high-level test. With B = `n_null` null
#'   statistics, the p-value of power g is \eqn{(1 + \#\{b : |T_{bg}| \ge
#'   |T_g|\}) / (B + 1)}{(1 + #{b : |T0[b, g]| >= |T[g]|}) / (B + 1)}: the
#'   observed statistic ranks among itself and the B null ones, ties
#'   counted. So no p-value is 0; the smallest possible is 1 / (B + 1). Each
#'   null statistic gets its p-value by the same rule among the same B + 1
#'   values, and the adaptive p-value is the share of the B + 1 smallest
#'   p-values (the observed one included) that are at most the observed
#'   smallest p-value, ties counted. Counting the observed data among the
#'   B + 1 keeps the p-values valid (exactly so when the permuted residuals
#'   are exchangeable, as without covariates). The counts are formed by
#'   sorting, in doubles.
#'
#' @section Weights and standardised scores: With `weights`, feature j
#'   enters as \eqn{w_j G_j}{w[j] G[, j]}, so its score is
#'   \eqn{w_j U_j}{w[j] U[j]}; `"beta"` takes \eqn{w_j}{w[j]} as the
#'   Beta(`beta_shape1`, `beta_shape2`) density at the minor allele
#'   frequency of feature j (features coded 0, 1, 2; the default Beta(1,
#'   25) favours rare variants). With `standardize = TRUE` each score is
#'   divided by its null standard deviation \eqn{\sqrt{V_{jj}}}{sqrt(V[j,
#'   j])} (before weighting), so the scores are z-scores; a feature
#'   without variation after adjusting for the covariates (a monomorphic
#'   variant) gets weight 0. Power 1 is then
#'   the burden test of the (weighted) scores, power 2 their sum of squares
#'   (a variance-component test), higher even powers lean towards the
#'   largest scores and `Inf` is the largest \eqn{|w_j Z_j|}{|w[j] Z[j]|}:
#'   with standardised scores the usual max-|Z| test, which is the more
#'   powerful choice when few features carry large effects. Without
#'   standardisation, features with more variance (common variants) weigh
#'   more in every power.
#'
#' @section Degenerate input: A trait that is constant given the
#'   covariates, a binary trait perfectly separated by them, and a power
#'   given twice are errors, raised before anything is drawn. An observed
#'   statistic that overflows to `Inf` (a power too high for the scores)
#'   gives a warning naming the power (and the set, in a scan).
#'
#' @section Missing values and covariates: `covariates` may be a numeric
#'   matrix or vector, or a data frame whose factors and character columns
#'   are expanded by [stats::model.matrix()]; or `y` may be a formula such
#'   as `y ~ age + sex`, read from `data`. Subjects with a missing trait or
#'   covariate are dropped, with a message saying how many, or are an error
#'   with `na_action = "fail"`; their rows of `G` are dropped with them.
#'
#' @section Rare binary traits: The simulation route takes the scores as
#'   normal, which is too liberal when cases are few and rare variants
#'   weigh in: with 9% cases and z-scores its type I error at 0.05 was
#'   0.065, against 0.044 by permutation (see
#'   [tovl_operating_characteristics]). Use `method = "permutation"` for a
#'   binary trait with fewer than about 10% cases (or controls), or when the
#'   sample is small.
#'
#' @section Scans: A scan tests many feature sets against one null model,
#'   fitted once: `G` as a list of feature matrices, or `G` as one genotype
#'   source (a subjects x variants matrix, or a PLINK fileset opened by
#'   [plink_genotypes()]) with `sets` naming the variants of each set. The
#'   sets run through future.apply on the [future::plan()] the user set
#'   (sequential by default; multicore, multisession, a cluster of machines,
#'   a batch scheduler through future.batchtools); `cores = k` runs them on
#'   a local plan of k workers instead (forked where the platform allows).
#'   Each worker uses one thread of the compiled code unless the option
#'   `Tovl.threads` is set. One number is drawn from the current generator
#'   to seed R's "L'Ecuyer-CMRG" generator, and set i runs on the i-th of
#'   its streams ([parallel::nextRNGStream()]), so the same seed gives the
#'   same results on every plan and number of workers. The caller's
#'   generator kind is kept.
#'
#'   So a set tested inside a scan gets other null draws, and slightly
#'   other p-values, than the same set tested alone after the same
#'   [set.seed()]. To reproduce set i of a scan started by `set.seed(s)`
#'   alone, put the generator on its stream and give it the draws the scan
#'   used (the column `n_null` of `as.data.frame(scan)`):
#'   \preformatted{set.seed(s)
#'   seed <- sample.int(.Machine$integer.max, 1L)
#'   RNGkind("L'Ecuyer-CMRG"); set.seed(seed)
#'   for (k in seq_len(i - 1)) .Random.seed <- parallel::nextRNGStream(.Random.seed)
#'   alone <- adaptive_test(y, G[, sets[[i]]], covariates, n_null = used)
#'   RNGkind("default")}
#'
#'   In a scan, `n_null` is the most null draws a set may get: by default
#'   the draws come in rounds and a set stops as soon as its p-value is
#'   settled (see [early_stopping()] for the rule and why the p-values stay
#'   valid); `stopping = "none"` gives every set `n_null` draws. Sets from a
#'   genotype source are read a block of sets at a time on the worker, so a
#'   genome is never in memory at once. Missing genotypes (NA) are replaced
#'   by the mean of the variant's observed calls (`missing = "mean"`) or
#'   refused (`"error"`); the number imputed is reported per set.
#'
#'   Progress (sets done, draws done) is signalled through progressr: wrap
#'   the call in [progressr::with_progress()] or set
#'   [progressr::handlers()] to see it; nothing is shown otherwise. A set
#'   that fails, or whose worker is lost (killed, out of memory), stops the
#'   scan with an error that names the set and keeps the class of the
#'   original condition; with `on_error = "record"` the set's row holds the
#'   error's message and NA results instead.
#'
#' @param y The trait: a numeric vector, 0/1 for `family = "binomial"`; or
#'   a formula `trait ~ covariates` read from `data`.
#' @param G The features: a numeric matrix with `length(y)` rows, or a list
#'   of such matrices for a scan; with `sets`, a genotype source: such a
#'   matrix or a [plink_genotypes()] fileset (then `y` must be a vector
#'   named by the subject IDs of its .fam file, in their order). NA marks a
#'   missing genotype.
#' @param covariates `NULL`, a numeric matrix (or vector) or a data frame
#'   of covariates with `length(y)` rows; an intercept is always included.
#' @param family `"gaussian"` (linear null model) or `"binomial"`
#'   (logistic).
#' @param powers Powers: positive whole numbers and `Inf` for the maximum,
#'   no power twice.
#' @param method `"permutation"` or `"simulation"`.
#' @param n_null Number of permutations or simulations, at least 1; a number
#'   whose null statistics would not fit in memory is refused at once.
#' @param cores Number of local workers for a scan; 1 uses the current
#'   [future::plan()].
#' @param sets For a scan over one genotype source `G`: a named list with
#'   the column numbers or variant (column) names of each set, or a data
#'   frame with columns "set" and "variant".
#' @param missing What a missing genotype becomes: `"mean"` (the mean of
#'   the variant's observed calls) or `"error"`.
#' @param keep_null Whether a scan keeps every set's null statistics
#'   ("null", "null_minp"); by default it keeps only the small results.
#' @param on_error For a scan, `"stop"` (a failed set is an error naming it)
#'   or `"record"` (the set's row records the error).
#' @param stopping `"auto"` (early stopping by [early_stopping()] for a
#'   scan, all `n_null` draws for a single test), `"none"`, or an
#'   [early_stopping()] rule (also for a single test).
#' @param weights `NULL` (no weights), `"beta"`, or one non-negative number
#'   per feature (the same for every set of a list of matrices; for a scan
#'   over a genotype source, a vector named by variant that covers every
#'   variant of the sets).
#' @param beta_shape1,beta_shape2 The shape parameters of the Beta density
#'   of `weights = "beta"`.
#' @param standardize If `TRUE`, the scores are divided by their null
#'   standard deviations (z-scores).
#' @param data A data frame for the formula `y`.
#' @param na_action `"drop"` subjects with a missing trait or covariate
#'   (with a message), or `"fail"`.
#' @return An object of class "tovl_test": a list with "scores" (U, after
#'   weights and standardisation), "statistic" and "p.value" (one per
#'   power, named after it, by the rule "(1 + number of null statistics at
#'   least as extreme) / (B + 1)"), "p.adaptive" (by the same rule),
#'   "null" (the B x powers matrix of null statistics), "null_minp" (the
#'   smallest p-value of each null statistic row), "n_imputed" (missing
#'   genotypes imputed, for sets from a genotype source) and "settings": a
#'   list with the same fields for every test, "test" (`"individual data"`,
#'   `"summary statistics"` or `"grouped scores"`), "method", "family" (the
#'   null model of individual data, otherwise `NA`), "n_null" (the draws
#'   used), "counting" (the counting rule in words), "powers",
#'   "n_subjects", "n_covariates", "n_features", "weights", "beta_shapes",
#'   "standardize", "inner_powers", "outer_powers" and "abs" (`NA` or `NULL`
#'   where a test has no such setting). For a scan, a "tovl_scan": a list
#'   of such objects, one per set, without "null" and "null_minp" unless
#'   `keep_null`, with an [as.data.frame()] method giving one row per set.
#' @seealso [plot.tovl_test()], [adaptive_test_summary()],
#'   [adaptive_test_grouped()]
#' @export
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' fit <- adaptive_test(d$y, d$G[, d$genes == "B"], d$covariates, n_null = 200)
#' fit
#' scan <- adaptive_test(d$y, d$G, d$covariates, method = "simulation",
#'                       n_null = 200, sets = split(colnames(d$G), d$genes))
#' as.data.frame(scan)
adaptive_test <- function(y, G, covariates = NULL,
                          family = c("gaussian", "binomial"),
                          powers = c(1:8, Inf),
                          method = c("permutation", "simulation"),
                          n_null = 1000, cores = 1, sets = NULL,
                          missing = c("mean", "error"), keep_null = FALSE,
                          on_error = c("stop", "record"), stopping = "auto",
                          weights = NULL, beta_shape1 = 1, beta_shape2 = 25,
                          standardize = FALSE, data = NULL,
                          na_action = c("drop", "fail")) {
  family <- match.arg(family)
  method <- match.arg(method)
  missing <- match.arg(missing)
  on_error <- match.arg(on_error)
  na_action <- match.arg(na_action)
  keep_null <- check_flag(keep_null)
  # The subject IDs of a PLINK source are matched before any is dropped.
  subjects <- if (!inherits(y, "formula")) names(y)
  study <- study_frame(y, covariates, data, na_action)
  y <- check_vector(study$y, "y")
  if (length(y) < 2L) stop_arg("y must hold at least 2 subjects")
  if (family == "binomial" && !(all(y %in% c(0, 1)) && length(unique(y)) == 2L)) {
    stop_arg("y must hold only 0 and 1, and both, for family = \"binomial\"")
  }
  X <- cbind(1, check_covariates(study$covariates, length(y)))
  powers <- check_test_powers(powers)
  n_null <- check_count(n_null, min = 1)
  check_memory("n_null", n_null, peak_doubles$adaptive(n_null, length(powers)))
  standardize <- check_flag(standardize)
  jobs <- genotype_jobs(G, sets, length(y), subjects, study$kept)
  rule <- check_stopping(stopping, jobs$is_scan)
  weights <- check_weights(weights, jobs, beta_shape1, beta_shape2)
  model <- null_model(y, X, family)
  settings <- new_settings("individual data", method, n_null, powers, family = family,
                           n_subjects = length(y), n_covariates = ncol(X) - 1L,
                           weights = weights,
                           beta_shapes = if (identical(weights, "beta")) {
                             c(beta_shape1, beta_shape2)
                           },
                           standardize = standardize)
  tester <- set_tester(model, settings, missing, rule, keep_null || !jobs$is_scan)
  result <- run_sets(jobs$sets, cores, jobs$is_scan, tester, on_error)
  # A scan over a PLINK fileset knows where its sets lie, for its plots.
  if (!is.null(jobs$positions)) attr(result, "positions") <- jobs$positions
  result
}

#' The test of one feature matrix `g` against the fitted null `model`.
#' @noRd
test_feature_set <- function(g, model, settings) {
  set <- feature_set_null(g, model, settings)
  settings$n_features <- ncol(g)
  null <- draw_null(set$draw, settings$n_null, length(settings$powers))
  new_test(set$scores, set$statistic, null, settings)
}

#' The scores and observed statistics of one feature matrix, and `draw(n)`,
#' which gives n more null statistic rows: each call continues the
#' generator's stream, so two calls give the rows of one call of their sum.
#' @noRd
feature_set_null <- function(g, model, settings) {
  g <- scale_features(g, model, settings)
  scores <- drop(crossprod(g, model$residuals))
  powers <- settings$powers
  statistic <- power_statistics(scores, powers)
  draw <- if (settings$method == "permutation") {
    # Residuals permuted against the covariate-adjusted features: the
    # observed scores stay the same, and the null ones no longer carry the
    # features' dependence on the covariates.
    left <- t(adjusted_features(g, model))
    function(n) permute_null(left, model$residuals, powers, n)
  } else {
    root <- checked_factor(score_covariance(g, model), "the null covariance of the scores",
                           "rescale y or G")
    function(n) simulate_null(root, powers, n)
  }
  # After the covariance checks, whose errors say more than this warning.
  warn_overflow(statistic)
  list(scores = scores, statistic = statistic, draw = draw)
}

#' The trait and the covariates of the subjects without a missing value:
#' `y` a vector or a formula (read from `data`), covariates a numeric
#' matrix or vector or a data frame (expanded by [stats::model.matrix()],
#' intercept column dropped); `kept` marks the subjects kept.
#' @noRd
study_frame <- function(y, covariates, data, na_action) {
  if (inherits(y, "formula")) {
    if (!is.null(covariates)) stop_arg("give covariates in the formula or in covariates, not both")
    frame <- stats::model.frame(y, data = data, na.action = stats::na.pass)
    trait <- stats::model.response(frame)
    if (is.null(trait)) stop_arg("the formula y must name the trait on its left side")
    terms <- stats::terms(frame)
    kept <- drop_missing(is.na(trait) | !stats::complete.cases(frame), na_action)
    frame <- frame[kept, , drop = FALSE]
    design <- stats::model.matrix(terms, frame)
    covariates <- design[, colnames(design) != "(Intercept)", drop = FALSE]
    return(list(y = unname(trait[kept]), covariates = unname(covariates), kept = kept))
  }
  if (is.data.frame(covariates)) {
    frame <- stats::model.frame(~., data = covariates, na.action = stats::na.pass)
    if (NROW(frame) != NROW(y)) {
      stop_arg("covariates must have length(y) = ", NROW(y), " rows")
    }
    kept <- drop_missing(is.na(y) | !stats::complete.cases(frame), na_action)
    design <- stats::model.matrix(~., frame[kept, , drop = FALSE])
    covariates <- unname(design[, colnames(design) != "(Intercept)", drop = FALSE])
    return(list(y = y[kept], covariates = covariates, kept = kept))
  }
  missing <- is.na(y)
  if (is.numeric(covariates) && NROW(covariates) == NROW(y)) {
    missing <- missing | is.na(rowSums(as.matrix(covariates)))
  }
  kept <- drop_missing(missing, na_action)
  if (all(kept)) return(list(y = y, covariates = covariates, kept = kept))
  if (!is.null(covariates)) covariates <- as.matrix(covariates)[kept, , drop = FALSE]
  list(y = y[kept], covariates = covariates, kept = kept)
}

#' The subjects to keep given which have a missing trait or covariate: all
#' others, with a message saying how many are dropped, or an error for
#' `na_action = "fail"`.
#' @noRd
drop_missing <- function(missing, na_action) {
  n <- sum(missing)
  if (n == 0L) return(!missing)
  if (na_action == "fail") {
    stop_arg(n, " subject(s) have a missing trait or covariate (na_action = \"fail\")")
  }
  message(sprintf("dropping %d subject(s) with a missing trait or covariate", n))
  !missing
}

#' Covariates as a numeric matrix with `n` rows (none: zero columns).
#' @noRd
check_covariates <- function(covariates, n) {
  if (is.null(covariates)) return(matrix(0, n, 0L))
  if (is.numeric(covariates) && is.null(dim(covariates))) covariates <- matrix(covariates)
  covariates <- check_matrix(covariates, "covariates")
  if (nrow(covariates) != n) stop_arg("covariates must have length(y) = ", n, " rows")
  covariates
}

#' Checks `weights` and returns them as the sets use them: NULL, "beta"
#' (with its two shapes), or one finite non-negative number per feature of
#' every set; over a genotype source, a vector named by variant covering
#' every variant of the sets (a set takes its variants' weights by name).
#' @noRd
check_weights <- function(weights, jobs, beta_shape1, beta_shape2) {
  if (is.null(weights)) return(NULL)
  if (identical(weights, "beta")) {
    for (shape in list(list(beta_shape1, "beta_shape1"), list(beta_shape2, "beta_shape2"))) {
      v <- shape[[1L]]
      if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
        stop_arg(shape[[2L]], " must be one positive finite number")
      }
    }
    return(weights)
  }
  if (!is.numeric(weights) || !is.null(dim(weights))) {
    stop_arg("weights must be NULL, \"beta\" or a numeric vector")
  }
  if (!all(is.finite(weights)) || any(weights < 0)) {
    stop_arg("weights must be finite and not negative")
  }
  if (inherits(jobs$sets, "tovl_sets")) {
    source <- jobs$sets$source
    variants <- if (is.matrix(source)) colnames(source) else source$variants
    needed <- unique(variants[unlist(jobs$sets$columns)])
    if (is.null(names(weights)) || is.null(needed)) {
      stop_arg("weights for a scan over a genotype source must be named by variant ",
               "(and G must have variant names)")
    }
    absent <- setdiff(needed, names(weights))
    if (length(absent) > 0L) stop_arg("weights has no entry for variant '", absent[1L], "'")
    return(weights[needed])
  }
  for (g in jobs$sets) {
    if (length(weights) != ncol(g)) {
      stop_arg("weights must have one entry per feature (", ncol(g), ")")
    }
  }
  unname(weights)
}

#' The weight of each feature of `g`: NULL without weights, the Beta
#' density of the minor allele frequency (features coded 0, 1, 2) for
#' "beta".
#' @noRd
feature_weights <- function(g, settings) {
  weights <- settings$weights
  # Weights named by variant belong to a scan over a genotype source.
  if (!is.null(names(weights))) return(unname(weights[colnames(g)]))
  if (!identical(weights, "beta")) return(weights)
  frequency <- colMeans(g) / 2
  stats::dbeta(pmin(frequency, 1 - frequency), settings$beta_shapes[1L],
               settings$beta_shapes[2L])
}

#' `g` with feature j multiplied by its weight and, for `standardize`,
#' divided by the null standard deviation of its score, so that the scores
#' become (weighted) z-scores. Without either, `g` itself.
#' @noRd
scale_features <- function(g, model, settings) {
  scale <- feature_weights(g, settings)
  if (settings$standardize) {
    sd <- sqrt(diag(score_covariance(g, model)))
    # A feature without variation (a monomorphic variant) has a score of
    # rounding noise; it gets no weight rather than an infinite one.
    flat <- sd <= 1e-8 * max(sd)
    if (all(flat)) stop_arg("no feature varies after adjusting for the covariates")
    scale <- (if (is.null(scale)) 1 else scale) * ifelse(flat, 0, 1 / sd)
  }
  if (is.null(scale)) return(g)
  g * rep(scale, each = nrow(g))
}
