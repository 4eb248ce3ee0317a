# Thin wrappers of the compiled entry points, one each: they check every
# argument in R, derive every count from the arrays they pass, and return the
# routine's results in R shape.

#' Simulated null statistics of power-sum statistics
#'
#' Draws `n_sim` score vectors \eqn{U = F Z}{U = factor \%*\% Z} with Z
#' standard normal, so that U has covariance `factor %*% t(factor)`, and
#' computes the power-sum statistic of each for every power.
#'
#' @param factor A square numeric matrix F, a square root of the null
#'   covariance of the scores (for example `t(chol(V))`).
#' @param powers Powers: positive whole numbers, `Inf` for \eqn{\max_j
#'   |U_j|}{max |U_j|}.
#' @param n_sim Number of draws, a whole number from 0 to 2147483647; a
#'   number whose tables would not fit in memory is refused at once.
#' @return The matrix "T0" of null statistics: `n_sim` rows, one column per
#'   power (named after it). Column g holds \eqn{\sum_j U_j^g}{sum_j U_j^g},
#'   signs kept for odd g.
#' @family wrappers
#' @export
#' @examples
#' set.seed(1)
#' V <- matrix(0.5, 3, 3) + diag(0.5, 3)
#' T0 <- simulate_null(t(chol(V)), c(1, 2, Inf), 1000)
#' colMeans(T0)   # the mean of sum(U^2) is sum(diag(V)) = 3
simulate_null <- function(factor, powers, n_sim) {
  factor <- check_square(factor, "factor")
  powers <- check_powers(powers, "powers")
  n_sim <- check_count(n_sim, "n_sim")
  check_memory("n_sim", n_sim, peak_doubles$calcT0sim(n_sim, length(powers), nrow(factor)))
  t0 <- .Call("Tovl_calcT0sim", factor, power_codes(powers), n_sim,
              PACKAGE = "Tovl")$T0
  colnames(t0) <- power_labels(powers)
  t0
}

#' Null statistics of a family of weightings from one simulation: U =
#' `factor %*% z` drawn as [simulate_null()] draws it, and the statistics
#' of `scales[, w] * U` for each weighting w, weighting by weighting (a
#' scale of 1 gives [simulate_null()]'s bits).
#' @noRd
simulate_family_null <- function(factor, scales, powers, n_sim) {
  check_memory("n_sim", n_sim,
               peak_doubles$calcT0sim(n_sim, length(powers) * ncol(scales), nrow(factor)))
  .Call("Tovl_simulate_family", factor, scales, power_codes(powers), n_sim,
        PACKAGE = "Tovl")$T0
}

#' Permutation null statistics of power-sum statistics
#'
#' For each of `n_perm` random orders of the rows of `y`, forms the scores
#' `left %*% y[order, ]` and their power-sum statistic for every power (the
#' sum runs over all entries of the product).
#'
#' With `left = t(G)` and `y` the residuals of the null model this is the
#' permutation null distribution of the scores of [adaptive_test()]. The
#' rows are ordered by random keys drawn from R's generator, one per row and
#' permutation.
#'
#' @param left A numeric matrix with `nrow(y)` columns.
#' @param y A numeric matrix (or vector) whose rows are permuted.
#' @inheritParams simulate_null
#' @param n_perm Number of permutations, a whole number from 0 to
#'   2147483647; a number whose tables would not fit in memory is refused at
#'   once.
#' @return The matrix "T0" of null statistics: `n_perm` rows, one column per
#'   power (named after it).
#' @family wrappers
#' @export
#' @examples
#' set.seed(1)
#' G <- matrix(rbinom(200, 2, 0.3), 50, 4)
#' r <- rnorm(50)
#' T0 <- permute_null(t(G), r, c(1, 2, Inf), 500)
#' dim(T0)
permute_null <- function(left, y, powers, n_perm) {
  if (is.numeric(y) && is.null(dim(y))) y <- matrix(y)
  y <- check_matrix(y, "y")
  left <- check_matrix(left, "left")
  if (ncol(left) != nrow(y)) {
    stop_arg("left must have nrow(y) = ", nrow(y), " columns")
  }
  powers <- check_powers(powers, "powers")
  n_perm <- check_count(n_perm, "n_perm")
  check_memory("n_perm", n_perm, peak_doubles$calcT0(n_perm, length(powers), nrow(left),
                                                     nrow(y), ncol(y)))
  t0 <- .Call("Tovl_calcT0", left, y, power_codes(powers), n_perm,
              PACKAGE = "Tovl")$T0
  colnames(t0) <- power_labels(powers)
  t0
}

#' Shuffle null statistics of power-sum statistics
#'
#' For each of `n` draws, shuffles the residuals and forms the scores
#' `left %*% residuals` and their power-sum statistic for every power.
#'
#' The shuffle is the one of [perm_pvalues()]: a forward Fisher-Yates
#' shuffle with one uniform of R's generator per subject, applied to the
#' residuals as given in every draw, so that two calls give the draws of
#' one call of their sum. Each
#' score is summed over the subjects in their order, starting from 0. The
#' draws are made on R's thread and the scores of several draws are formed
#' at once on a team of threads (`options(Tovl.threads)`), so the result
#' and the generator's state are the same for every team size. At 2,000
#' subjects a draw costs a fraction of a permutation of [permute_null()],
#' whose random keys are sorted.
#'
#' @param left A numeric matrix, one row per feature and one column per
#'   subject: with `left = t(G)` for covariate-adjusted features G and the
#'   residuals of the null model this is the permutation null of the scores
#'   of [adaptive_test()].
#' @param residuals A numeric vector, one value per subject (column of
#'   `left`).
#' @inheritParams simulate_null
#' @param n Number of draws, a whole number from 0 to 2147483647; a number
#'   whose table would not fit in memory is refused at once.
#' @return The matrix of null statistics: `n` rows, one column per power
#'   (named after it).
#' @family wrappers
#' @export
#' @examples
#' set.seed(1)
#' G <- matrix(rbinom(200, 2, 0.3), 50, 4)
#' r <- rnorm(50)
#' T0 <- shuffle_null(t(G), r, c(1, 2, Inf), 500)
#' dim(T0)
shuffle_null <- function(left, residuals, powers, n) {
  left <- check_matrix(left, "left")
  residuals <- check_vector(residuals, "residuals", ncol(left), "ncol(left)")
  resampled_null("Tovl_shuffle_null", left, residuals, powers, n)
}

#' Parametric bootstrap null statistics of power-sum statistics
#'
#' For each of `n` draws, draws a binary trait \eqn{y^*_i}{y*_i} = 1 with
#' probability \eqn{\mu_i}{mu_i}, independently per subject, and forms the
#' scores `left %*% (y* - mu)` and their power-sum statistic for every
#' power.
#'
#' Subject i's outcome is 1 when its uniform of R's generator lies below
#' `mu[i]`, the uniforms drawn subject by subject within a draw and draw
#' after draw, so `as.numeric(runif(length(mu)) < mu)` gives the outcomes
#' of the first draw. Each score is summed over the subjects in their order,
#' starting from 0; threads change no bit, as for [shuffle_null()].
#'
#' With `left = t(Gt)`, Gt the features adjusted for the covariates in the
#' logistic null model's weighted metric (\eqn{\tilde G = G - X (X' W X)^{-1}
#' X' W G}{Gt = G - X (X'WX)^-1 X'W G}, W = diag(mu (1 - mu))), the score
#' \eqn{\tilde G'(y^* - \mu)}{Gt'(y* - mu)} is the first-order
#' approximation of the score after refitting the null model to each draw:
#' the one-step parametric bootstrap. Unlike shuffling residuals, it keeps
#' each subject's own variance mu (1 - mu).
#'
#' @inheritParams shuffle_null
#' @param mu The fitted probabilities of the null model, one per subject
#'   (column of `left`), in \[0, 1\].
#' @return The matrix of null statistics: `n` rows, one column per power
#'   (named after it).
#' @family wrappers
#' @export
#' @examples
#' set.seed(1)
#' X <- cbind(1, rnorm(100))
#' mu <- plogis(-1 + 0.5 * X[, 2])
#' G <- matrix(rbinom(300, 2, 0.3), 100, 3)
#' W <- mu * (1 - mu)
#' Gt <- G - X %*% solve(crossprod(X, W * X), crossprod(X, W * G))
#' T0 <- bootstrap_null(t(Gt), mu, c(1, 2, Inf), 500)
#' colMeans(T0)
bootstrap_null <- function(left, mu, powers, n) {
  left <- check_matrix(left, "left")
  mu <- check_vector(mu, "mu", ncol(left), "ncol(left)")
  if (any(mu < 0 | mu > 1)) stop_arg("mu must lie in [0, 1]")
  resampled_null("Tovl_bootstrap_null", left, mu, powers, n)
}

#' The checks and the call that both resampling wrappers share, once
#' `left` and the subject values are checked. With `scales` (one row per
#' row of `left`, a column per weighting of a family), the statistics of
#' each weighting's scales times the same draw's scores; with `slices`
#' (row counts of consecutive slices of `left`, one set's features each),
#' each slice's statistics from the same draw. Columns run over the powers
#' fastest, then the weightings, then the slices, named by power only for
#' one slice of one weighting.
#' @noRd
resampled_null <- function(entry, left, values, powers, n, scales = NULL,
                           slices = nrow(left)) {
  powers <- check_powers(powers, "powers")
  n <- check_count(n, "n")
  n_stat <- length(powers) * length(slices) * if (is.null(scales)) 1L else ncol(scales)
  check_memory("n", n, peak_doubles$resampled(n, n_stat, nrow(left), ncol(left)))
  t0 <- .Call(entry, left, matrix(values), power_codes(powers), n,
              if (is.null(scales)) matrix(1, nrow(left), 1) else scales,
              matrix(as.double(slices)), PACKAGE = "Tovl")
  if (is.null(scales) && length(slices) == 1L) colnames(t0) <- power_labels(powers)
  t0
}

#' Simulated p-values of two-level power-sum statistics of several groups
#'
#' Simulates `n_sim` matrices of null scores `left %*% Z %*% right` (Z
#' standard normal), one row per group. An inner power reduces each group's
#' row to a group statistic (`Inf`: the largest magnitude), an outer power
#' the group statistics to \eqn{\sum_t s_t^h}{sum_t s_t^h}. Every pair of an
#' inner and an outer power gives one statistic.
#'
#' Counting rule of the routine, "strictly more extreme, no 1 added": the
#' p-value of an observed statistic is the share of simulations whose
#' statistic is strictly larger in magnitude, so it can be 0;
#' "minp_count" is the number of simulations whose own smallest p-value
#' (among the other simulations, by the same rule) lies strictly below the
#' smallest observed p-value. This count is not a p-value, and ties at the
#' smallest possible p-value do not count, so (1 + minp_count) / (n_sim +
#' 1) is anti-conservative; [adaptive_test_grouped()] uses the rank rule
#' of [adaptive_test()] instead.
#'
#' @param left Square numeric matrix (groups x groups): the row correlation
#'   of the scores is `left %*% t(left)`.
#' @param right Numeric matrix (draws x scores): the column correlation is
#'   `t(right) %*% right`.
#' @param inner_powers Inner powers: positive whole numbers, `Inf` for the
#'   largest magnitude in a group.
#' @param outer_powers Outer powers: positive whole numbers.
#' @param t_obs The observed statistics, one per pair of an inner and an
#'   outer power, the outer power varying fastest.
#' @inheritParams simulate_null
#' @param abs If `TRUE`, the simulated scores are replaced by their
#'   magnitudes before any statistic is formed (do the same with the
#'   observed scores).
#' @return A list: "p.values", named "inner,outer" (for example "Inf,2"),
#'   each the share of simulations strictly more extreme, and
#'   "minp_count", the count described above.
#' @family wrappers
#' @export
#' @examples
#' set.seed(1)
#' left <- t(chol(matrix(0.3, 2, 2) + diag(0.7, 2)))
#' right <- diag(5)
#' simulate_grouped(left, right, c(1, Inf), c(1, 2), n_sim = 500,
#'                  t_obs = c(3, 10, 2.5, 12))
simulate_grouped <- function(left, right, inner_powers, outer_powers, n_sim,
                             t_obs, abs = FALSE) {
  left <- check_square(left, "left")
  right <- check_matrix(right, "right")
  inner_powers <- check_powers(inner_powers, "inner_powers")
  outer_powers <- check_powers(outer_powers, "outer_powers", allow_inf = FALSE)
  n_sim <- check_count(n_sim, "n_sim")
  n_stat <- length(inner_powers) * length(outer_powers)
  t_obs <- check_vector(t_obs, "t_obs", n_stat,
                        "length(inner_powers) * length(outer_powers)")
  abs <- check_flag(abs, "abs")
  check_memory("n_sim", n_sim, peak_doubles$calcT0simM2(n_sim, n_stat, nrow(left), nrow(right),
                                                        ncol(right)))
  res <- .Call("Tovl_calcT0simM2", left, right, power_codes(inner_powers),
               power_codes(outer_powers), n_sim, as.integer(abs),
               matrix(t_obs, 1L), PACKAGE = "Tovl")
  list(p.values = stats::setNames(res$Pvs[1L, ], grouped_labels(inner_powers, outer_powers)),
       minp_count = res$minp)
}

#' Names of the two-level statistics, inner power major: "1,1", "1,2", ...
#' @noRd
grouped_labels <- function(inner_powers, outer_powers) {
  paste(rep(power_labels(inner_powers), each = length(outer_powers)),
        rep(power_labels(outer_powers), times = length(inner_powers)), sep = ",")
}

#' Permutation p-value of the sum of the scores
#'
#' Shuffles `y` `n_perm` times; after each shuffle the scores are
#' `t(x) %*% y` and the statistic is their sum.
#'
#' Counting rule of the routine, "at least as extreme, no 1 added": the
#' p-value is the share of permutations whose statistic is at least as
#' large in magnitude as `t_obs`, ties counted, so it is 0 when no
#' permutation reaches `t_obs` and is anti-conservative for few
#' permutations. With `plus_one = TRUE` it is (1 + that number) /
#' (`n_perm` + 1) instead, which is never 0 and valid for any `n_perm`.
#'
#' @param x A numeric matrix, one row per entry of `y`, one column per score.
#' @param y A numeric vector, shuffled (the caller's copy stays unchanged).
#' @param t_obs The observed statistic, one number.
#' @param n_perm Number of permutations, a whole number from 0 to
#'   2147483647 (with 0 the p-value is `NaN`, or 1 with `plus_one`); a
#'   number whose scratch would not fit in memory is refused at once.
#' @param plus_one If `TRUE`, p-values are (1 + count) / (`n_perm` + 1)
#'   rather than the routine's count / `n_perm`.
#' @return A named vector: "statistic" (`t_obs`) and "p.value", by the
#'   counting rule above.
#' @family wrappers
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(40), 20, 2)
#' y <- rnorm(20)
#' perm_pvalue(x, y, sum(crossprod(x, y)), 1000)
perm_pvalue <- function(x, y, t_obs, n_perm, plus_one = FALSE) {
  x <- check_matrix(x, "x", min_cols = 0L)
  y <- check_vector(y, "y", nrow(x), "nrow(x)")
  t_obs <- check_vector(t_obs, "t_obs", 1L)
  n_perm <- check_count(n_perm, "n_perm")
  check_memory("n_perm", n_perm, peak_doubles$get_pv(n_perm, ncol(x)))
  plus_one <- check_flag(plus_one, "plus_one")
  out <- .C("R_get_pv", as.double(x), t_obs, y, nrow(x), ncol(x), n_perm,
            out = double(2L), PACKAGE = "Tovl")$out
  p <- if (plus_one) share_as_plus_one(out[2L], n_perm) else out[2L]
  c(statistic = out[1L], p.value = p)
}

#' A share count / n_perm from the routines turned into (1 + count) /
#' (n_perm + 1); the count is a whole number, so rounding recovers it.
#' @noRd
share_as_plus_one <- function(share, n_perm) {
  count <- if (n_perm == 0L) 0 else round(share * n_perm)
  plus_one_pvalue(count, n_perm)
}

#' Permutation p-values of power-sum statistics and of their minimum
#'
#' Shuffles `y` `n_perm` times; after each shuffle the scores are
#' `t(x) %*% y` (divided by `divisors` in the weighted form) and their
#' power-sum statistic is formed for every power. All powers share the same
#' shuffles, which gives the adaptive p-value of the smallest p-value.
#'
#' Counting rules of the routines: the p-value of each power is the share
#' of permutations whose statistic is at least as large in magnitude as the
#' observed one ("at least as extreme, no 1 added": ties counted, so it can
#' be 0, and it is anti-conservative for few permutations). Each
#' permutation's own p-value is (1 + the number of other permutations at
#' least as extreme) / `n_perm`, and the p-value of the minimum is (1 + the
#' number of permutations whose smallest p-value is at most the smallest
#' observed one) / (`n_perm` + 1), never 0. With `plus_one = TRUE` the
#' p-value of each power is (1 + its count) / (`n_perm` + 1) as well.
#'
#' @inheritParams perm_pvalue
#' @param t_obs The observed statistics, one per power (the weighted form
#'   uses them as given).
#' @inheritParams simulate_null
#' @param n_shuffle How many leading entries of `y` are shuffled, from 0 to
#'   `length(y)`; the others keep their places.
#' @inheritParams perm_pvalue
#' @return A vector of p-values named after the powers, followed by "minp",
#'   the p-value of their minimum (a p-value, by the rule above).
#' @family wrappers
#' @export
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(100), 20, 5)
#' y <- rnorm(20)
#' u <- drop(crossprod(x, y))
#' perm_pvalues(x, y, c(sum(u), sum(u^2), max(abs(u))), c(1, 2, Inf), 1000)
perm_pvalues <- function(x, y, t_obs, powers, n_perm, n_shuffle = length(y),
                         plus_one = FALSE) {
  args <- check_pvalues_args(x, y, t_obs, powers, n_perm, n_shuffle, plus_one)
  out <- .C("R_get_pvs", as.double(args$x), args$t_obs, power_codes(args$powers),
            args$y, length(args$powers), nrow(args$x), ncol(args$x), args$n_perm,
            args$n_shuffle, out = double(length(args$powers) + 1L),
            PACKAGE = "Tovl")$out
  pvalues_result(out, args)
}

#' @rdname perm_pvalues
#' @param divisors Positive finite numbers, one per column of `x`: score c
#'   is divided by `divisors[c]` before any statistic is formed.
#' @export
perm_pvalues_weighted <- function(x, y, t_obs, powers, divisors, n_perm,
                                  n_shuffle = length(y), plus_one = FALSE) {
  args <- check_pvalues_args(x, y, t_obs, powers, n_perm, n_shuffle, plus_one)
  divisors <- check_vector(divisors, "divisors", ncol(args$x), "ncol(x)")
  if (any(divisors <= 0)) stop_arg("divisors must be positive")
  out <- .C("R_get_pvs2", as.double(args$x), args$t_obs, power_codes(args$powers),
            args$y, divisors, length(args$powers), nrow(args$x), ncol(args$x),
            args$n_perm, args$n_shuffle, out = double(length(args$powers) + 1L),
            PACKAGE = "Tovl")$out
  pvalues_result(out, args)
}

#' The output of both permutation p-value routines, named, with the
#' per-power p-values in the form `plus_one` asks for.
#' @noRd
pvalues_result <- function(out, args) {
  per_power <- seq_along(args$powers)
  if (args$plus_one) out[per_power] <- share_as_plus_one(out[per_power], args$n_perm)
  stats::setNames(out, c(power_labels(args$powers), "minp"))
}

#' The checks that both permutation p-value wrappers share.
#' @noRd
check_pvalues_args <- function(x, y, t_obs, powers, n_perm, n_shuffle, plus_one) {
  x <- check_matrix(x, "x", min_cols = 0L)
  y <- check_vector(y, "y", nrow(x), "nrow(x)")
  powers <- check_powers(powers, "powers")
  t_obs <- check_vector(t_obs, "t_obs", length(powers), "length(powers)")
  n_perm <- check_count(n_perm, "n_perm")
  n_shuffle <- check_count(n_shuffle, "n_shuffle")
  if (n_shuffle > length(y)) stop_arg("n_shuffle must not exceed length(y) = ", length(y))
  check_memory("n_perm", n_perm, peak_doubles$get_pvs(n_perm, length(powers), ncol(x)))
  list(x = x, y = y, t_obs = t_obs, powers = powers, n_perm = n_perm,
       n_shuffle = n_shuffle, plus_one = check_flag(plus_one, "plus_one"))
}

#' `n_draws` weighted draws of z from `mixture` (means, sds, shares, as
#' [tail_mixture()] makes it; a family's also `rotations`, r x r blocks, and
#' `rotation_of`, each component's block or 0) and the tails of
#' |T_g(factor %*% z)| at the magnitudes `observed`: "tail" and "tail_se"
#' per power, "adaptive" and "adaptive_se" (jackknife over `n_groups`
#' blocks), "levels" (where each power's tail falls to the smallest observed
#' one) and "log_weights". With `segments` (row counts of `factor`), each
#' segment's rows are the scores of one weighting, and every value per
#' power comes segment by segment.
#' @noRd
tail_draws <- function(factor, powers, mixture, n_draws, observed, n_groups,
                       segments = nrow(factor)) {
  check_memory("draws", n_draws,
               peak_doubles$tail_draws(n_draws, length(powers) * length(segments)))
  r <- ncol(factor)
  rotations <- if (is.null(mixture$rotations)) matrix(0, r, 0) else mixture$rotations
  rotation_of <- if (is.null(mixture$rotation_of)) numeric(length(mixture$shares)) else
    mixture$rotation_of
  res <- .Call("Tovl_tail_draws", factor, power_codes(powers), mixture$means,
               mixture$sds, matrix(mixture$shares), n_draws, matrix(observed),
               n_groups, matrix(as.double(segments)), rotations,
               matrix(as.double(rotation_of)), PACKAGE = "Tovl")
  res[c("tail", "tail_se", "levels")] <- lapply(res[c("tail", "tail_se", "levels")], drop)
  res
}

#' `n_draws` draws of the bootstrap from the tilts of `tilts` (as
#' [bootstrap_tilts()] makes them), scored as `left %*% (y* - mu)`, and
#' their weighted tails at the magnitudes `observed`: the list of
#' [tail_draws()], `segments` as there.
#' @noRd
tilted_draws <- function(left, mu, tilts, powers, n_draws, observed, n_groups,
                         segments = nrow(left)) {
  check_memory("draws", n_draws,
               peak_doubles$tilted_draws(n_draws, length(powers) * length(segments),
                                         nrow(left), ncol(left), length(tilts$shares)))
  res <- .Call("Tovl_tilted_bootstrap", left, matrix(mu), tilts$probabilities, tilts$linear,
               matrix(tilts$constants), matrix(tilts$shares), power_codes(powers), n_draws,
               matrix(observed), n_groups, matrix(as.double(segments)), PACKAGE = "Tovl")
  res[c("tail", "tail_se", "levels")] <- lapply(res[c("tail", "tail_se", "levels")], drop)
  res
}

#' A local maximum of log|T_g(factor %*% z)| - (g / 2) log|z|^2, which
#' depends on the direction of z only, by BFGS with its analytic gradient
#' from `start` scaled to unit length: optim()'s BFGS (200 iterations at
#' most, relative tolerance 1e-10) with the objective and gradient compiled
#' step for step as R evaluates them, so its bits are those of the same
#' search written in R. The unit start when the objective is not finite
#' there.
#' @noRd
direction_maximum <- function(factor, g, start) {
  drop(.Call("Tovl_direction_maximum", factor, matrix(as.double(g)),
             matrix(as.double(start)), PACKAGE = "Tovl"))
}

#' A matrix F with F %*% t(F) = V (finite), from the eigen decomposition
#' so that a singular V (more features than subjects, collinear features)
#' works: the eigenvectors, in decreasing order of their values, each scaled
#' by the root of its value (0 for a negative one). In compiled code, with
#' the LAPACK call and the bits of eigen(V, symmetric = TRUE).
#' @noRd
sqrt_factor <- function(V) {
  if (!is.double(V)) storage.mode(V) <- "double"
  .Call("Tovl_covariance_factor", V, PACKAGE = "Tovl")
}

#' T = t(R)^-1 for the Cholesky factor `R` of S = t(R) %*% R (its lower
#' triangle unread), so that t(T) %*% T = S^-1: LAPACK's triangular inverse,
#' a third of the work of backsolve(R, diag(n)).
#' @noRd
whitening_factor <- function(R) {
  if (!is.double(R)) storage.mode(R) <- "double"
  .Call("Tovl_whitening_factor", R, PACKAGE = "Tovl")
}

#' The threads a compiled call would use now, read as every routine reads
#' them: a bad `options(Tovl.threads)` or `TOVL_NUM_THREADS` is an error
#' whose message names the setting and how to mend it.
#' @noRd
compiled_threads <- function() {
  tryCatch(.Call("Tovl_requested_threads", PACKAGE = "Tovl")$threads,
           error = function(e) stop_arg(conditionMessage(e)))
}

#' The square-root factor of the covariance `v` (described by `what`), both
#' checked by [check_finite()].
#' @noRd
checked_factor <- function(v, what, remedy = paste("rescale", what)) {
  check_finite(sqrt_factor(check_finite(v, what, remedy)),
               paste("the square-root factor of", what), remedy)
}
