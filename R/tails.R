# Tail estimation far below 1/B under the normal null U ~ N(0, V): draws
# from a normal mixture placed where each power's statistic is extreme,
# weighted back to the null, in two stages. The directions are chosen
# here, each local search by compiled BFGS; the draws, weights, statistics
# and weighted tails are compiled. The bootstrap route's tails take the
# same directions as exponential tilts of its Bernoulli draws.

#' Importance sampling of p-values far below 1 / B
#'
#' Settings of the tail estimation for the normal null of the simulation
#' route, \eqn{U \sim N(0, V)}{U ~ N(0, V)}, and for the parametric
#' bootstrap of a binary trait: a p-value p needs about 10 / p plain draws
#' when it is counted, so p = 1e-8 is out of reach; drawn from a mixture
#' that sits where the statistics are extreme and weighted back to the
#' null, the same p costs about `pilot + draws` draws, nearly independent
#' of p.
#'
#' @section The method: V and U are divided by the largest variance, and V
#'   is factored as \eqn{V = F F^T}{V = F F'} from its eigen decomposition
#'   (eigenvalues above 1e-10 of the largest), so that \eqn{U = F z}{U = F
#'   z} with z standard normal and each \eqn{|T_g(F z)|}{|T_g(F z)|} grows
#'   as \eqn{|z|^g}{|z|^g} along a ray (as |z| for the maximum). For each
#'   power the directions \eqn{\hat z}{z^} on the unit sphere where
#'   \eqn{|T_g|}{|T_g|} is largest are found: for power 1 the direction of
#'   \eqn{F^T 1}{F'1}, for 2 the leading eigenvector, for `Inf` every row
#'   of F, for the others the local maxima found by BFGS from all of
#'   these and from the observed z. Along a direction with maximum M the
#'   threshold c is first reached at \eqn{\rho \hat z}{rho z^}, \eqn{\rho =
#'   (c / M)^{1/g}}{rho = (c / M)^(1/g)}.
#'
#'   The draws come from a mixture: a share \eqn{\pi_0}{pi0} (`defensive`)
#'   of N(0, I), the rest split evenly over the powers, each power's share
#'   over its directions in proportion to \eqn{e^{-\rho^2/2}}{exp(-rho^2 /
#'   2)}, and each direction's half and half to \eqn{N(\pm\rho \hat z,
#'   I)}{N(+-rho z^, I)}; power 2 gives half of its share to the tilt
#'   \eqn{N(0, diag(1 / (1 - 2 \theta \lambda)))}{N(0, diag(1 / (1 - 2
#'   theta lambda)))} of its quadratic form, whose mean is then c. A draw z
#'   has the weight \eqn{w = \phi(z) / q(z)}{w = phi(z) / q(z)} (standard
#'   normal over mixture density, by log-sum-exp), and since the mixture
#'   holds \eqn{\pi_0 \phi}{pi0 phi}, \eqn{w \le 1 / \pi_0}{w <= 1 / pi0}:
#'   however badly the mixture is placed, the estimate is never worse
#'   than plain simulation with \eqn{\pi_0}{pi0} times the draws.
#'
#' @section The estimate and its standard error: With N weighted draws the
#'   tail of power g at c is \eqn{\hat S_g(c) = \frac{1}{N} \sum_i w_i
#'   1[|T_g(z_i)| \ge c]}{S_g(c) = (1/N) sum_i w_i 1[|T_g(z_i)| >= c]}, and
#'   its standard error the standard deviation of the terms over
#'   \eqn{\sqrt{N}}{sqrt(N)}. The pilot (`pilot` draws, mixture at the
#'   observed statistics) gives the smallest observed tail \eqn{\hat
#'   m}{m}, and for each power the threshold at which its tail falls to
#'   \eqn{\hat m}{m}; the mixture of the second stage (`draws` draws) is
#'   placed at these thresholds. From the second stage alone come the
#'   per-power p-values \eqn{\hat S_g(|T_g(u)|)}{S_g(|T_g(u)|)}, \eqn{\hat
#'   m}{m} again, and the adaptive p-value: the weighted share of draws
#'   whose own smallest tail \eqn{\min_g \hat S_g(|T_g(z_i)|)}{min_g
#'   S_g(|T_g(z_i)|)} is at most \eqn{\hat m}{m}, the rank rule of the
#'   counted test with weighted draws. Its standard error is the
#'   jackknife's over `se_groups` consecutive blocks of draws, each left
#'   out in turn, so it carries the uncertainty of \eqn{\hat m}{m} and of
#'   the draws' own tails; it draws no further random numbers.
#'
#'   These are estimates with a standard error, not rank p-values: they
#'   can be 0 when no draw reaches the observed statistics.
#'
#' @section Accuracy and cost: Measured by `bench/bench-tails.R` with the
#'   defaults on three designs of 20 variants and the nine powers 1:8 and
#'   `Inf`: against 1e8 plain draws at p = 1e-3, 1e-4 and 1e-5 the
#'   relative errors were -1.4%, -3.5% and +4.1% (0.8, 2.1 and 1.1 combined
#'   standard errors); against 1e7 draws on the other two designs within
#'   4.2% at 1e-3 and 1e-4 and within two combined standard errors at 1e-5,
#'   where the reference's own error is about 10%. The reported relative
#'   standard errors were 1.2-2.2%, the spread over repeats 0.6-2.3%; at p
#'   near 1e-8 1.8-2.5% (spread 2.5-3.1%), and 2.2-3.4% with `pilot = 1e4,
#'   draws = 5e4`. One estimate took 0.33-0.44 s on one thread at best of
#'   six runs (0.33-0.78 s median on a loaded machine), half that with the
#'   smaller setting, whatever p; plain simulation would need about 10 s
#'   for the same standard error at 1e-3 and days at 1e-8.
#'
#'   Coverage of the standard error, by `bench/bench-tails-coverage.R`:
#'   designs of m = 5, 20 and 50 scores with weak (exchangeable, 0.1) and
#'   strong (AR(1), 0.9) LD, adaptive p-values near 1e-4, 1e-5 and 1e-6,
#'   ten seeds each against 1e8 plain draws per design (3e8 for 50 weakly
#'   correlated scores, below), whose own standard error is a jackknife
#'   over their blocks of draws: it carries the error of the reference's
#'   levels, 1.2 to 2 times sqrt(p / n) at 1e-6. The reported standard
#'   error matches the spread over seeds (relative 1.4-3.6% against
#'   1.2-3.6%), and 176 of 180 estimates (98%) lie within 2 combined
#'   standard errors of the reference: 95%, 100% and 98% at 1e-4, 1e-5 and
#'   1e-6, at least 9 of 10 on every design and level; each power's
#'   estimate at its observed statistic lies within 2 standard errors of
#'   the reference's count there in 90-98% of the cases, power by power.
#'   The first 1e8 draws of 50 weakly correlated scores lie high at 1e-6
#'   (1.09e-6 where the estimates give 7.4e-7; 39 draws beyond power 5's
#'   observed statistic where 24 are expected); two more runs of 1e8 with
#'   other seeds give 7.6e-7 and 8.7e-7, and for these exchangeable scores
#'   `bench/bench-tails-exchangeable.R`, which integrates the largest score
#'   exactly given the others and so draws no extreme values, agrees with
#'   the estimates of powers 5 to 8 and the maximum within 1.5% at every
#'   level (power 5 on 50 scores within 6%, its own error there 5-12%),
#'   and the maximum with its exact value. The tilted bootstrap on the rare
#'   binary design of `data-raw/bootstrap_tails.R` with larger effects: at
#'   p near 1e-5, 20 of 20 estimates within 2 combined standard errors of
#'   4e7 plain bootstrap draws (mean -5.1%, the reference's own error
#'   7.0%); at p near 1e-6, 17 of 20 within 2 combined standard errors of
#'   2e8 plain bootstrap draws (1.28e-6, its own error 10%; mean -18%, 1.8
#'   of the reference's standard errors); spread over 20 seeds 3.1% and
#'   3.5% at p near 1e-5 and 1e-6 against reported 3.1% and 4.2%.
#'
#' @section The bootstrap route: With `method = "bootstrap"` the null scores
#'   are \eqn{U^* = \tilde G^T (y^* - \hat\mu)}{U* = G~' (y* - mu)} with
#'   independent \eqn{y^*_i \sim Bernoulli(\hat\mu_i)}{y*[i] ~
#'   Bernoulli(mu[i])}: discrete, and skewed when few carriers are cases,
#'   which is where the normal null fails. The draws come from exponential
#'   tilts of the Bernoulli draws instead: tilt k raises subject i's log
#'   odds by \eqn{a_{ki}}{a[k, i]}, so its success probability becomes
#'   \eqn{\mu_i e^{a_{ki}} / (1 - \mu_i + \mu_i e^{a_{ki}})}{mu[i] exp(a[k,
#'   i]) / (1 - mu[i] + mu[i] exp(a[k, i]))}, and a draw's likelihood ratio
#'   is in closed form, \eqn{L_k(y^*) = \exp(\sum_i a_{ki} y^*_i - \sum_i
#'   \log(1 - \mu_i + \mu_i e^{a_{ki}}))}{L_k(y*) = exp(sum_i a[k, i] y*[i] -
#'   sum_i log(1 - mu[i] + mu[i] exp(a[k, i])))}. The weight of a draw is
#'   \eqn{1 / \sum_k \pi_k L_k(y^*)}{1 / sum_k pi_k L_k(y*)}, at most 1 /
#'   \eqn{\pi_0}{pi0} since the untilted bootstrap is a component with
#'   share \eqn{\pi_0}{pi0} (`defensive`). The tilts sit where the normal
#'   mixture's components sit: for a direction \eqn{\hat z}{z^} of a power
#'   and each sign, \eqn{a = \theta \tilde G w}{a = theta G~ w} with
#'   \eqn{w = \pm Q \Lambda^{-1/2} \hat z}{w = +-Q Lambda^(-1/2) z^} (V = Q
#'   \eqn{\Lambda}{Lambda} Q' the bootstrap covariance of the scores), under
#'   which the scores' mean is to first order \eqn{\pm\theta F \hat z}{+-theta
#'   F z^}; \eqn{\theta}{theta} is set so that the power's statistic of the
#'   exact tilted mean reaches the threshold. Independent draws cannot take
#'   the tilt of a quadratic form, so power 2's share goes to tilts along
#'   every eigenvector of V. Shares, stages, estimates and standard errors
#'   are as above, and a draw reaches an observed statistic within the
#'   relative 1e-9 of the counted test, as the scores are discrete. A
#'   tilted draw costs 1.1 to 1.6 plain bootstrap draws (the weight is
#'   formed from the draw's scores, O(m K) for K tilts,
#'   bench/bench-bootstrap-tails.R). On the rare binary design of
#'   data-raw/bootstrap_tails.R (1,000 subjects, 6.7% cases, z-scores) the
#'   estimate of an adaptive p-value near 1e-3 agrees with 4e6 plain
#'   bootstrap draws, while the normal null of the simulation route puts
#'   it two hundred times lower.
#' @param pilot Draws of the first stage, at least `se_groups`.
#' @param draws Draws of the second stage, at least `se_groups`.
#' @param defensive The share \eqn{\pi_0}{pi0} of N(0, I) in the mixture,
#'   in (0, 1); the weights are at most 1 / `defensive`.
#' @param switch_after In a scan with early stopping by simulation or the
#'   bootstrap, the number of plain draws after which a set still going
#'   switches to tail estimation.
#' @param se_groups Blocks of draws that the jackknife leaves out in turn,
#'   at least 2.
#' @return A "tovl_tails" object.
#' @seealso [early_stopping()]
#' @export
#' @examples
#' importance_sampling(draws = 5e4)
importance_sampling <- function(pilot = 2e4, draws = 1e5, defensive = 0.1,
                                switch_after = 1e4, se_groups = 20) {
  se_groups <- check_count(se_groups, "se_groups", min = 2)
  if (!is.numeric(defensive) || length(defensive) != 1L || is.na(defensive) ||
      defensive <= 0 || defensive >= 1) {
    stop_arg("defensive must be a number between 0 and 1")
  }
  structure(list(pilot = check_count(pilot, "pilot", min = se_groups),
                 draws = check_count(draws, "draws", min = se_groups),
                 defensive = as.double(defensive),
                 switch_after = check_count(switch_after, "switch_after", min = 1),
                 se_groups = se_groups),
            class = "tovl_tails")
}

#' @rdname importance_sampling
#' @param x A "tovl_tails" object.
#' @param ... Ignored.
#' @export
print.tovl_tails <- function(x, ...) {
  cat(sprintf(paste("Importance sampling: a pilot of %d draws, then %d from a mixture",
                    "with a share %g of N(0, I) (weights at most %g); standard errors",
                    "from %d blocks; scans switch after %d plain draws\n"),
              x$pilot, x$draws, x$defensive, 1 / x$defensive, x$se_groups,
              x$switch_after))
  invisible(x)
}

#' Tail p-values of the observed scores `u` under N(0, V) for `powers`
#' (Inf for the maximum), by importance sampling under `control`: per-power
#' estimates `p.value` with standard errors `se`, the adaptive estimate
#' `p.adaptive` with `se.adaptive`, and the draws used, `n_draws`.
#' @noRd
tail_pvalues <- function(u, V, powers, control = importance_sampling()) {
  if (!inherits(control, "tovl_tails")) {
    stop_arg("control must be an importance_sampling() setting")
  }
  powers <- check_test_powers(powers, "powers")
  u <- check_vector(u, "u")
  V <- check_covariance(V, "V", length(u), "length(u)")
  scale <- max(diag(V))
  if (!(scale > 0)) stop_arg("V must have a positive variance")
  basis <- tail_basis(V / scale)
  u <- u / sqrt(scale)
  observed <- base::abs(power_statistics(u, powers))
  z_observed <- drop(crossprod(basis$vectors, u)) / sqrt(basis$values)
  directions <- lapply(powers, tail_directions, basis = basis, start = z_observed)
  pilot <- tail_stage(basis, powers, directions, observed, observed, control$pilot,
                      2L, control$defensive)
  final <- tail_stage(basis, powers, directions, pmax(pilot$levels, observed),
                      observed, control$draws, control$se_groups, control$defensive)
  labels <- power_labels(powers)
  list(p.value = stats::setNames(final$tail, labels),
       se = stats::setNames(final$tail_se, labels),
       p.adaptive = final$adaptive, se.adaptive = final$adaptive_se,
       n_draws = control$pilot + control$draws)
}

#' The factor of a covariance whose largest variance is 1: eigenvalues
#' above 1e-10 of the largest, their vectors and F = vectors * sqrt(values),
#' so that F'F is diagonal.
#' @noRd
tail_basis <- function(V) {
  e <- eigen(V, symmetric = TRUE)
  keep <- e$values > 1e-10 * e$values[1L]
  vectors <- e$vectors[, keep, drop = FALSE]
  values <- e$values[keep]
  list(values = values, vectors = vectors,
       factor = vectors * rep(sqrt(values), each = nrow(vectors)))
}

#' One stage: the mixture placed at `thresholds`, `n_draws` draws, the
#' weighted tails at `observed`.
#' @noRd
tail_stage <- function(basis, powers, directions, thresholds, observed, n_draws,
                       n_groups, defensive) {
  mixture <- tail_mixture(basis$values, powers, directions, thresholds, defensive)
  tail_draws(basis$factor, powers, mixture, n_draws, observed, n_groups)
}

#' |T_g(F z)| of the unit vectors z (columns), g = Inf for the maximum.
#' @noRd
direction_maxima <- function(factor, powers_of, z) {
  u <- factor %*% z
  if (is.infinite(powers_of)) apply(base::abs(u), 2L, max) else base::abs(colSums(u^powers_of))
}

#' The directions of power g where |T_g(F z)| is largest on the unit
#' sphere: columns `z` of unit vectors and their maxima `M`, near
#' duplicates (|cos| > 0.995) kept once, at their largest maximum.
#' @noRd
tail_directions <- function(g, basis, start) {
  factor <- basis$factor
  r <- ncol(factor)
  ones <- colSums(factor)
  leading <- diag(1, r)[, 1L]
  rows <- t(factor)
  z <- if (g == 1) {
    cbind(ones)
  } else if (g == 2) {
    cbind(leading)
  } else if (is.infinite(g)) {
    rows
  } else {
    starts <- cbind(ones, leading, rows, start)
    starts <- starts[, colSums(starts^2) > 0, drop = FALSE]
    # As a matrix also where the covariance has rank 1 (perfect LD), r = 1.
    matrix(vapply(seq_len(ncol(starts)), function(s) direction_maximum(factor, g, starts[, s]),
                  numeric(r)), r)
  }
  z <- z[, colSums(z^2) > 0 & colSums(is.finite(z)) == r, drop = FALSE]
  z <- z / rep(sqrt(colSums(z^2)), each = r)
  M <- direction_maxima(factor, g, z)
  keep <- M > 0
  z <- z[, keep, drop = FALSE]
  M <- M[keep]
  o <- order(M, decreasing = TRUE)
  z <- z[, o, drop = FALSE]
  M <- M[o]
  chosen <- integer(0)
  for (d in seq_along(M)) {
    if (!any(base::abs(crossprod(z[, chosen, drop = FALSE], z[, d])) > 0.995)) {
      chosen <- c(chosen, d)
    }
  }
  list(z = z[, chosen, drop = FALSE], M = M[chosen])
}

#' The proposal mixture for thresholds c (one per power): means, standard
#' deviations (one column per component) and shares, the first component
#' N(0, I) with share `defensive`.
#' @noRd
tail_mixture <- function(lambda, powers, directions, thresholds, defensive) {
  r <- length(lambda)
  means <- list(numeric(r))
  sds <- list(rep(1, r))
  shares <- defensive
  placed <- placed_powers(directions, defensive)
  for (i in placed$powers) {
    g <- powers[i]
    d <- directions[[i]]
    share <- placed$share
    if (g == 2) {
      means <- c(means, list(numeric(r)))
      sds <- c(sds, list(1 / sqrt(1 - 2 * tilt(lambda, thresholds[i]) * lambda)))
      shares <- c(shares, share / 2)
      share <- share / 2
    }
    along <- direction_shares(g, d, thresholds[i], share)
    rho <- along$rho
    within <- along$shares
    for (k in seq_along(rho)) {
      means <- c(means, list(rho[k] * d$z[, k], -rho[k] * d$z[, k]))
      sds <- c(sds, list(rep(1, r), rep(1, r)))
      shares <- c(shares, within[k] / 2, within[k] / 2)
    }
  }
  positive_shares(list(means = do.call(cbind, means), sds = do.call(cbind, sds), shares = shares),
                  c("means", "sds", "shares"))
}

#' The components of a mixture (its `fields`, one column or element per
#' component) whose share is positive: a far direction's share underflows
#' to 0, and more readily once scaled down for its weighting; such a
#' component adds nothing to the mixture, and the draws refuse it.
#' @noRd
positive_shares <- function(mixture, fields) {
  keep <- mixture$shares > 0
  mixture[fields] <- lapply(mixture[fields], function(x) {
    if (is.matrix(x)) x[, keep, drop = FALSE] else x[keep]
  })
  mixture
}

#' The powers with directions to place components along, and the share of
#' the mixture each of them takes: all but the defensive share, split
#' evenly.
#' @noRd
placed_powers <- function(directions, defensive) {
  placed <- vapply(directions, function(d) length(d$M) > 0, TRUE)
  list(powers = which(placed), share = (1 - defensive) / max(1, sum(placed)))
}

#' A power g's `share` of the mixture split over its directions `d`: the
#' distance rho = (c / M)^(1 / g) along each direction to the threshold c,
#' and each direction's share, in proportion to exp(-rho^2 / 2) (the
#' nearest carry most of the tail).
#' @noRd
direction_shares <- function(g, d, threshold, share) {
  rho <- (threshold / d$M)^(1 / if (is.infinite(g)) 1 else g)
  within <- exp(-(rho^2 - min(rho^2)) / 2)
  list(rho = rho, shares = share * within / sum(within))
}

#' The tilt theta of the quadratic form sum(lambda z^2) under which its
#' mean sum(lambda / (1 - 2 theta lambda)) is c; 0 when c is at most the
#' null mean.
#' @noRd
tilt <- function(lambda, c) {
  if (c <= sum(lambda)) return(0)
  top <- max(lambda)
  excess <- function(theta) sum(lambda / (1 - 2 * theta * lambda)) - c
  # There 1 - 2 theta top = top / (2 c), so the top term alone is 2 c.
  upper <- (1 - top / (2 * c)) / (2 * top)
  stats::uniroot(excess, c(0, upper), tol = 1e-12 * upper)$root
}

#' Tail p-values of the observed `scores` under the parametric bootstrap
#' of a binary trait, \eqn{y^*_i \sim Bernoulli(\mu_i)}, whose null scores
#' are `left %*% (y* - mu)`, by importance sampling under `control`: the
#' draws come from exponential tilts of the Bernoulli draws (see
#' [bootstrap_tilts()]) placed where the normal search of [tail_pvalues()]
#' puts its components, in the same two stages, and the result is that of
#' [tail_pvalues()]. A draw reaches an observed statistic within
#' [tie_tolerance], as in the counted test: the scores are discrete.
#' @noRd
bootstrap_tail_pvalues <- function(scores, left, mu, powers, control = importance_sampling()) {
  if (!inherits(control, "tovl_tails")) {
    stop_arg("control must be an importance_sampling() setting")
  }
  powers <- check_test_powers(powers, "powers")
  V <- tcrossprod(left * rep(sqrt(mu * (1 - mu)), each = nrow(left)))
  scale <- max(diag(V))
  if (!(scale > 0)) stop_arg("the bootstrap scores must have a positive variance")
  basis <- tail_basis(V / scale)
  left <- left / sqrt(scale)
  u <- scores / sqrt(scale)
  observed <- base::abs(power_statistics(u, powers))
  z_observed <- drop(crossprod(basis$vectors, u)) / sqrt(basis$values)
  directions <- lapply(powers, tilt_directions, basis = basis, start = z_observed)
  stage <- function(thresholds, n_draws, n_groups) {
    tilts <- bootstrap_tilts(left, mu, basis, powers, directions, thresholds,
                             control$defensive)
    tilted_draws(left, mu, tilts, powers, n_draws, observed * (1 - tie_tolerance), n_groups)
  }
  pilot <- stage(observed, control$pilot, 2L)
  final <- stage(pmax(pilot$levels, observed), control$draws, control$se_groups)
  labels <- power_labels(powers)
  list(p.value = stats::setNames(final$tail, labels),
       se = stats::setNames(final$tail_se, labels),
       p.adaptive = final$adaptive, se.adaptive = final$adaptive_se,
       n_draws = control$pilot + control$draws)
}

#' The directions of [tail_directions()], and for power 2 every
#' eigenvector: the normal mixture gives half of power 2's share to a
#' tilt of its quadratic form, which independent Bernoulli draws cannot
#' take, so its share is spread over the axes of the form instead.
#' @noRd
tilt_directions <- function(g, basis, start) {
  if (g == 2) return(list(z = diag(1, length(basis$values)), M = basis$values))
  tail_directions(g, basis, start)
}

#' The tilts of the bootstrap for thresholds c (one per power): the
#' untilted draw with share `defensive`, and for each direction z^ of a
#' power, each sign s, the tilt a = theta b of the subjects' log odds with
#' b = left' w, \eqn{w = s Q \Lambda^{-1/2} \hat z}: to first order the
#' scores' mean under it is theta V w = theta s F z^, the mean of the
#' normal component at rho z^, and theta is set so that the statistic of
#' the exact mean, \eqn{left (\tilde\mu - \mu)}, reaches c
#' ([tilt_size()]). Shares as in [tail_mixture()]. For each tilt the
#' subjects' tilted probabilities \eqn{\tilde\mu = \mu e^a / (1 - \mu + \mu
#' e^a)}, and the log likelihood ratio of a draw, \eqn{a^T y^* - \sum_i
#' \log(1 - \mu_i + \mu_i e^{a_i})}, as `constants + linear' U*` for the
#' scores U* = left (y* - mu).
#' @noRd
bootstrap_tilts <- function(left, mu, basis, powers, directions, thresholds, defensive) {
  m <- nrow(left)
  eta <- stats::qlogis(mu)
  # Subjects whose outcome is certain take no tilt.
  varies <- mu > 0 & mu < 1
  probabilities <- list(mu)
  linear <- list(numeric(m))
  constants <- 0
  shares <- defensive
  placed <- placed_powers(directions, defensive)
  for (i in placed$powers) {
    g <- powers[i]
    d <- directions[[i]]
    along <- direction_shares(g, d, thresholds[i], placed$share)
    rho <- along$rho
    within <- along$shares
    for (k in seq_along(rho)) {
      for (sign in c(1, -1)) {
        w <- sign * drop(basis$vectors %*% (d$z[, k] / sqrt(basis$values)))
        b <- ifelse(varies, drop(crossprod(left, w)), 0)
        theta <- tilt_size(left, mu, eta, b, g, thresholds[i], rho[k])
        a <- theta * b
        log_normaliser <- ifelse(varies, stats::plogis(eta, lower.tail = FALSE, log.p = TRUE) -
                                   stats::plogis(eta + a, lower.tail = FALSE, log.p = TRUE), 0)
        probabilities <- c(probabilities, list(ifelse(varies, stats::plogis(eta + a), mu)))
        linear <- c(linear, list(theta * w))
        constants <- c(constants, sum(a * mu) - sum(log_normaliser))
        shares <- c(shares, within[k] / 2)
      }
    }
  }
  positive_shares(list(probabilities = do.call(cbind, probabilities),
                       linear = do.call(cbind, linear), constants = constants, shares = shares),
                  c("probabilities", "linear", "constants", "shares"))
}

#' The size theta of the tilt theta b at which the statistic of power g of
#' the scores' exact mean, left (plogis(eta + theta b) - mu), reaches c,
#' searched from the normal approximation's `rho` upwards by doubling; the
#' largest tried below c when the mean cannot reach it (the scores are
#' bounded) or its statistic overflows.
#' @noRd
tilt_size <- function(left, mu, eta, b, g, c, rho) {
  if (!(rho > 0) || !is.finite(rho)) return(0)
  excess <- function(theta) {
    base::abs(power_statistics(drop(left %*% (stats::plogis(eta + theta * b) - mu)), g))[[1L]] - c
  }
  low <- 0
  high <- rho
  for (doubling in 1:8) {
    if (isTRUE(excess(high) >= 0)) {
      return(stats::uniroot(excess, c(low, high), tol = 1e-6 * high)$root)
    }
    low <- high
    high <- 2 * high
  }
  low
}
