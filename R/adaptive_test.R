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
#' their p-values.
#'
#' The null distribution comes either from `n_null` permutations of the
#' residuals \eqn{y - \hat y}{y - fit} (`method = "permutation"`, through
#' [permute_null()]) or from `n_null` draws of \eqn{U \sim N(0, V)}{U ~ N(0,
#' V)} (`method = "simulation"`, through [simulate_null()]), where V is the
#' covariance of U under the null model: \eqn{\hat\sigma^2 G^T (I - H) G}
#' for the linear model and \eqn{G^T W G - G^T W X (X^T W X)^{-1} X^T W G},
#' \eqn{W = diag(\hat\mu (1 - \hat\mu))}, for the logistic model.
#'
#' @section P-values: With B = `n_null` null statistics, the p-value of
#'   power g is \eqn{(1 + \#\{b : |T_{bg}| \ge |T_g|\}) / (B + 1)}{(1 + #{b :
#'   |T0[b, g]| >= |T[g]|}) / (B + 1)}: the observed statistic ranks among
#'   itself and the B null ones, ties counted. So no p-value is 0; the
#'   smallest possible is 1 / (B + 1). Each null statistic gets its p-value
#'   by the same rule among the same B + 1 values, and the adaptive p-value
#'   is the share of the B + 1 smallest p-values (the observed one
#'   included) that are at most the observed smallest p-value. Counting the
#'   observed data among the B + 1 keeps the p-values valid (exactly so
#'   when the permuted residuals are exchangeable, as without covariates).
#'   The counts are formed by sorting.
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
#' @param y The trait: a numeric vector, 0/1 for `family = "binomial"`.
#' @param G The features: a numeric matrix with `length(y)` rows, or a list
#'   of such matrices for a scan; with `sets`, a genotype source: such a
#'   matrix or a [plink_genotypes()] fileset (then `y` must be named by the
#'   subject IDs of its .fam file, in their order). NA marks a missing
#'   genotype.
#' @param covariates `NULL` or a numeric matrix (or vector) of covariates
#'   with `length(y)` rows; an intercept is always included.
#' @param family `"gaussian"` (linear null model) or `"binomial"`
#'   (logistic).
#' @param powers Powers: positive whole numbers and `Inf` for the maximum.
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
#' @return An object of class "tovl_test": a list with "scores" (U),
#'   "statistic" and "p.value" (one per power, named after it), "p.adaptive",
#'   "null" (the B x powers matrix of null statistics), "null_minp" (the
#'   smallest p-value of each null statistic row), "n_imputed" (missing
#'   genotypes imputed) and "settings" ("n_null" there being the draws
#'   used). For a scan, a "tovl_scan": a list of such objects, one per set,
#'   without "null" and "null_minp" unless `keep_null`, with an
#'   [as.data.frame()] method giving one row per set.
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
                          on_error = c("stop", "record"), stopping = "auto") {
  family <- match.arg(family)
  method <- match.arg(method)
  missing <- match.arg(missing)
  on_error <- match.arg(on_error)
  keep_null <- check_flag(keep_null, "keep_null")
  subjects <- names(y)
  y <- check_vector(y, "y")
  if (length(y) < 2L) stop_arg("y must hold at least 2 subjects")
  if (family == "binomial" && !(all(y %in% c(0, 1)) && length(unique(y)) == 2L)) {
    stop_arg("y must hold only 0 and 1, and both, for family = \"binomial\"")
  }
  X <- cbind(1, check_covariates(covariates, length(y)))
  powers <- check_powers(powers, "powers")
  n_null <- check_count(n_null, "n_null", min = 1)
  check_memory("n_null", n_null, peak_doubles$adaptive(n_null, length(powers)))
  jobs <- genotype_jobs(G, sets, length(y), subjects)
  rule <- check_stopping(stopping, jobs$is_scan)
  model <- null_model(y, X, family)
  settings <- list(method = method, family = family, n_null = n_null,
                   counting = "at least as extreme", powers = powers, n_subjects = length(y),
                   n_covariates = ncol(X) - 1L)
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
  new_test(set$scores, set$statistic, set$draw(settings$n_null),
           c(settings, n_features = ncol(g)))
}

#' The scores and observed statistics of one feature matrix, and `draw(n)`,
#' which gives n more null statistic rows: each call continues the
#' generator's stream, so two calls give the rows of one call of their sum.
#' @noRd
feature_set_null <- function(g, model, settings) {
  scores <- drop(crossprod(g, model$residuals))
  powers <- settings$powers
  draw <- if (settings$method == "permutation") {
    left <- t(g)
    function(n) permute_null(left, model$residuals, powers, n)
  } else {
    factor <- checked_factor(score_covariance(g, model), "the null covariance of the scores",
                             "rescale y or G")
    function(n) simulate_null(factor, powers, n)
  }
  list(scores = scores, statistic = power_statistics(scores, powers), draw = draw)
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
