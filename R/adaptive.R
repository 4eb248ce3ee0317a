# The high-level adaptive tests: from individual data (by permutation or by
# simulation), from summary statistics, and for grouped scores. Each builds
# a "tovl_test" object; given a list of feature sets, a "tovl_scan".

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
#' @param n_null Number of permutations or simulations, at least 1.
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
  sets <- check_sets(G, "G", function(g, name) {
    g <- check_matrix(g, name)
    if (nrow(g) != length(y)) stop_arg(name, " must have length(y) = ", length(y), " rows")
    g
  })
  model <- null_model(y, X, family)
  settings <- list(method = method, family = family, n_null = n_null,
                   counting = "at least as extreme", powers = powers, n_subjects = length(y),
                   n_covariates = ncol(X) - 1L)
  run_sets(sets, cores, is.list(G), function(g) {
    scores <- drop(crossprod(g, model$residuals))
    null <- if (method == "permutation") {
      permute_null(t(g), model$residuals, powers, n_null)
    } else {
      simulate_null(sqrt_factor(score_covariance(g, model)), powers, n_null)
    }
    new_test(scores, power_statistics(scores, powers), null,
             c(settings, n_features = ncol(g)))
  })
}

#' Adaptive power-sum test from summary statistics
#'
#' The simulation route of [adaptive_test()] for users who have only the
#' scores U and their null covariance V (or z-scores and their correlation
#' matrix): the null statistics come from `n_null` draws of
#' \eqn{U \sim N(0, V)}{U ~ N(0, V)}, and the p-values are formed as
#' described in [adaptive_test()], never 0.
#'
#' @param U The scores: a numeric vector, or a list of them for a scan.
#' @param V Their null covariance: a symmetric positive semi-definite matrix,
#'   or a list of them (one per set) for a scan.
#' @inheritParams adaptive_test
#' @return A "tovl_test" object (see [adaptive_test()]), or a "tovl_scan"
#'   for a list `U`.
#' @export
#' @examples
#' set.seed(1)
#' V <- 0.4 + diag(0.6, 5)
#' adaptive_test_summary(c(2.1, 1.8, 0.3, 2.5, -0.4), V, n_null = 500)
adaptive_test_summary <- function(U, V, powers = c(1:8, Inf), n_null = 1000,
                                  cores = 1) {
  powers <- check_powers(powers, "powers")
  n_null <- check_count(n_null, "n_null", min = 1)
  scores <- check_sets(U, "U", function(u, name) check_vector(u, name))
  covs <- check_paired(V, "V", scores, function(v, name, u) {
    check_covariance(v, name, length(u), "length(U)")
  })
  settings <- list(method = "simulation", family = "summary statistics",
                   n_null = n_null, counting = "at least as extreme", powers = powers)
  run_sets(index_of(scores), cores, is.list(U), function(i) {
    u <- scores[[i]]
    null <- simulate_null(sqrt_factor(covs[[i]]), powers, n_null)
    new_test(u, power_statistics(u, powers), null,
             c(settings, n_features = length(u)))
  })
}

#' Adaptive two-level power-sum test of grouped scores
#'
#' For scores arranged as a groups x scores matrix (for example several
#' correlated traits x variants) whose null covariance is separable: the
#' correlation between groups is `row_cov` and the correlation between the
#' scores of a group is `col_cov`. For an inner power g each group t gives
#' \eqn{s_t = \sum_r U_{tr}^g}{s_t = sum_r U[t, r]^g} (`Inf`: the largest
#' \eqn{|U_{tr}|}{|U[t, r]|}), and for an outer power h the statistic is
#' \eqn{\sum_t s_t^h}{sum_t s_t^h}; the adaptive test takes the smallest p-value
#' over all pairs of powers. The null distribution comes from `n_null`
#' simulations through [simulate_grouped()].
#'
#' @section P-values: [simulate_grouped()] counts, for each statistic, the
#'   simulations strictly more extreme than the observed one (c), and the
#'   simulations whose own smallest p-value lies strictly below the
#'   observed smallest p-value (k). This function reports (1 + c) / (B + 1)
#'   and (1 + k) / (B + 1) with B = `n_null`, so no p-value is 0.
#'
#' @param U The scores: a numeric matrix, groups x scores, or a list of them
#'   for a scan.
#' @param row_cov Null covariance between the groups (rows of `U`), a
#'   symmetric positive semi-definite matrix, or a list (one per set).
#' @param col_cov Null covariance between the scores (columns of `U`), or a
#'   list (one per set).
#' @param inner_powers Inner powers: positive whole numbers and `Inf`.
#' @param outer_powers Outer powers: positive whole numbers.
#' @param abs If `TRUE`, statistics are formed from the magnitudes of the
#'   scores (observed and simulated).
#' @inheritParams adaptive_test
#' @return A "tovl_test" object (see [adaptive_test()]) whose statistics are
#'   named "inner,outer"; it holds no null statistics ("null" is `NULL`).
#'   A "tovl_scan" for a list `U`.
#' @export
#' @examples
#' set.seed(1)
#' U <- rbind(trait1 = c(2.2, 0.4, 1.9, -0.3), trait2 = c(1.8, 0.1, 2.4, 0.2))
#' adaptive_test_grouped(U, row_cov = matrix(c(1, 0.5, 0.5, 1), 2),
#'                       col_cov = diag(4), n_null = 300)
adaptive_test_grouped <- function(U, row_cov, col_cov,
                                  inner_powers = c(1, 2, 4, 8, Inf),
                                  outer_powers = c(1, 2, 4, 8),
                                  n_null = 1000, abs = FALSE, cores = 1) {
  inner_powers <- check_powers(inner_powers, "inner_powers")
  outer_powers <- check_powers(outer_powers, "outer_powers", allow_inf = FALSE)
  n_null <- check_count(n_null, "n_null", min = 1)
  abs <- check_flag(abs, "abs")
  scores <- check_sets(U, "U", function(u, name) check_matrix(u, name))
  rows <- check_paired(row_cov, "row_cov", scores, function(v, name, u) {
    check_covariance(v, name, nrow(u), "nrow(U)")
  })
  cols <- check_paired(col_cov, "col_cov", scores, function(v, name, u) {
    check_covariance(v, name, ncol(u), "ncol(U)")
  })
  settings <- list(method = "simulation", family = "grouped scores",
                   n_null = n_null, counting = "strictly more extreme",
                   powers = grouped_labels(inner_powers, outer_powers),
                   inner_powers = inner_powers, outer_powers = outer_powers, abs = abs)
  run_sets(index_of(scores), cores, is.list(U), function(i) {
    u <- scores[[i]]
    t_obs <- grouped_statistics(if (abs) base::abs(u) else u, inner_powers, outer_powers)
    sim <- simulate_grouped(sqrt_factor(rows[[i]]), t(sqrt_factor(cols[[i]])),
                            inner_powers, outer_powers, n_null, t_obs, abs)
    test <- new_test(u, t_obs, NULL, c(settings, n_features = length(u)))
    test$p.value <- (round(sim$p.values * n_null) + 1) / (n_null + 1)
    test$p.adaptive <- (sim$minp + 1) / (n_null + 1)
    test
  })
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

#' A symmetric positive semi-definite matrix of size `size`.
#' @noRd
check_covariance <- function(v, name, size, what) {
  v <- check_square(v, name)
  if (nrow(v) != size) stop_arg(name, " must be ", size, " x ", size, " (", what, ")")
  if (!isSymmetric(unname(v))) stop_arg(name, " must be symmetric")
  values <- eigen(v, symmetric = TRUE, only.values = TRUE)$values
  if (min(values) < -1e-8 * max(1, base::abs(values))) {
    stop_arg(name, " must be positive semi-definite")
  }
  v
}

#' One feature set or a list of them, each checked by `check(x, name)`; a
#' list stays a list (named), a single set becomes a list of one.
#' @noRd
check_sets <- function(x, name, check) {
  if (is.data.frame(x)) stop_arg(name, " must be a matrix or a list of them, not a data frame")
  if (!is.list(x)) return(list(check(x, name)))
  if (length(x) == 0L) stop_arg(name, " must not be an empty list")
  sets <- lapply(seq_along(x), function(i) check(x[[i]], sprintf("%s[[%d]]", name, i)))
  names(sets) <- if (is.null(names(x))) paste0("set", seq_along(x)) else names(x)
  sets
}

#' The positions of a list of sets, named after them.
#' @noRd
index_of <- function(sets) stats::setNames(seq_along(sets), names(sets))

#' A per-set argument: one value shared by every set or a list with one per
#' set, each checked by `check(x, name, set)`.
#' @noRd
check_paired <- function(x, name, sets, check) {
  if (!is.list(x)) return(lapply(sets, function(s) check(x, name, s)))
  if (length(x) != length(sets)) {
    stop_arg(name, " must be a list of the same length as the feature sets (",
             length(sets), ")")
  }
  lapply(seq_along(sets), function(i) check(x[[i]], sprintf("%s[[%d]]", name, i), sets[[i]]))
}

#' The fitted null model: residuals and, for the covariance of the scores,
#' the weighted design and the scale.
#' @noRd
null_model <- function(y, X, family) {
  if (family == "gaussian") {
    fit <- stats::lm.fit(X, y)
    if (fit$df.residual < 1L) stop_arg("the null model leaves no residual degrees of freedom")
    sigma2 <- sum(fit$residuals^2) / fit$df.residual
    list(residuals = fit$residuals, weights = rep(1, length(y)), scale = sigma2, X = X)
  } else {
    fit <- stats::glm.fit(X, y, family = stats::binomial())
    mu <- fit$fitted.values
    list(residuals = y - mu, weights = mu * (1 - mu), scale = 1, X = X)
  }
}

#' Null covariance of the scores t(G) %*% residuals: the features adjusted
#' for the covariates in the model's weighted least-squares metric.
#' @noRd
score_covariance <- function(G, model) {
  w <- sqrt(model$weights)
  adjusted <- qr.resid(qr(model$X * w), G * w)
  model$scale * crossprod(adjusted)
}

#' A matrix F with F %*% t(F) = V, from the eigen decomposition so that a
#' singular V (more features than subjects, collinear features) works.
#' @noRd
sqrt_factor <- function(V) {
  e <- eigen(V, symmetric = TRUE)
  e$vectors * rep(sqrt(pmax(e$values, 0)), each = nrow(V))
}

#' Observed power-sum statistics, named after the powers.
#' @noRd
power_statistics <- function(scores, powers) {
  stats::setNames(vapply(powers, function(g) {
    if (is.infinite(g)) max(base::abs(scores)) else sum(scores^g)
  }, 0), power_labels(powers))
}

#' Observed two-level statistics, inner power major.
#' @noRd
grouped_statistics <- function(U, inner_powers, outer_powers) {
  stats::setNames(unlist(lapply(inner_powers, function(g) {
    group <- if (is.infinite(g)) apply(base::abs(U), 1L, max) else rowSums(U^g)
    vapply(outer_powers, function(h) sum(group^h), 0)
  })), grouped_labels(inner_powers, outer_powers))
}

#' Rank p-values among the observed and the null statistics, counted by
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
