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
#' @section Scans: When `G` is a list of feature matrices, the null model is
#'   fitted once and each set is tested in turn, on `cores` processes
#'   ([parallel::mclapply()], not on Windows). One number is drawn from the
#'   current generator to seed R's "L'Ecuyer-CMRG" generator, and set i
#'   runs on the i-th of its streams ([parallel::nextRNGStream()]), so the
#'   same seed gives the same results whatever `cores` is. The caller's
#'   generator kind is kept.
#'
#' @param y The trait: a numeric vector, 0/1 for `family = "binomial"`.
#' @param G The features: a numeric matrix with `length(y)` rows, or a list
#'   of such matrices for a scan.
#' @param covariates `NULL` or a numeric matrix (or vector) of covariates
#'   with `length(y)` rows; an intercept is always included.
#' @param family `"gaussian"` (linear null model) or `"binomial"`
#'   (logistic).
#' @param powers Powers: positive whole numbers and `Inf` for the maximum.
#' @param method `"permutation"` or `"simulation"`.
#' @param n_null Number of permutations or simulations, at least 1; a number
#'   whose null statistics would not fit in memory is refused at once.
#' @param cores Number of processes for a scan.
#' @return An object of class "tovl_test": a list with "scores" (U),
#'   "statistic" and "p.value" (one per power, named after it), "p.adaptive",
#'   "null" (the B x powers matrix of null statistics), "null_minp" (the
#'   smallest p-value of each null statistic row) and "settings". For a list
#'   `G`, a "tovl_scan": a list of such objects, one per set, with an
#'   [as.data.frame()] method.
#' @seealso [plot.tovl_test()], [adaptive_test_summary()],
#'   [adaptive_test_grouped()]
#' @export
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' fit <- adaptive_test(d$y, d$G[, d$genes == "B"], d$covariates, n_null = 200)
#' fit
#' sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
#' scan <- adaptive_test(d$y, sets, d$covariates, method = "simulation",
#'                       n_null = 200)
#' as.data.frame(scan)
adaptive_test <- function(y, G, covariates = NULL,
                          family = c("gaussian", "binomial"),
                          powers = c(1:8, Inf),
                          method = c("permutation", "simulation"),
                          n_null = 1000, cores = 1) {
  family <- match.arg(family)
  method <- match.arg(method)
  y <- check_vector(y, "y")
  if (length(y) < 2L) stop_arg("y must hold at least 2 subjects")
  if (family == "binomial" && !(all(y %in% c(0, 1)) && length(unique(y)) == 2L)) {
    stop_arg("y must hold only 0 and 1, and both, for family = \"binomial\"")
  }
  X <- cbind(1, check_covariates(covariates, length(y)))
  powers <- check_powers(powers, "powers")
  n_null <- check_count(n_null, "n_null", min = 1)
  check_memory("n_null", n_null, peak_doubles$adaptive(n_null, length(powers)))
  sets <- check_sets(G, "G", function(g, name) {
    g <- check_matrix(g, name)
    if (nrow(g) != length(y)) stop_arg(name, " must have length(y) = ", length(y), " rows")
    g
  })
  model <- null_model(y, X, family)
  settings <- list(method = method, family = family, n_null = n_null,
                   counting = "at least as extreme", powers = powers, n_subjects = length(y),
                   n_covariates = ncol(X) - 1L)
  run_sets(sets, cores, is.list(G), function(g) test_feature_set(g, model, settings))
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
