# The designs of the power table (data-raw/weightings_power.R) and the
# three standard tests it compares the adaptive test with, each with
# Beta(1, 25) weights of the minor allele frequency: burden (normal
# p-value), the quadratic test (Imhof's inversion) and max-|Z| (counted
# over `draws` normal draws); data-raw/standard_tests_level.R measures
# their level.

# n subjects, 20 rare variants and five common ones.
n <- 1000
maf <- c(seq(0.002, 0.02, length.out = 20), 0.05, 0.1, 0.2, 0.3, 0.4)
designs <- list(
  rare_one_direction = list(causal = c(3, 9, 15), effect = c(0.65, 0.65, 0.65)),
  rare_both_directions = list(causal = c(2, 6, 10, 14, 18, 20),
                              effect = c(0.55, -0.55, 0.55, -0.55, 0.55, -0.55)),
  common_among_rare = list(causal = 24, effect = 0.2),
  half_causal = list(causal = seq(1, 25, by = 2), effect = rep(0.12, 13)),
  binary_rare = list(causal = c(4, 10, 16, 19), effect = rep(0.9, 4), binary = TRUE))

# One data set of a design (its effects zero under the null): genotypes G
# and trait y, and the null model's family.
draw_data <- function(design, null) {
  G <- sapply(maf, function(f) rbinom(n, 2, f))
  G[1, colSums(G) == 0] <- 1
  effect <- if (null) 0 * design$effect else design$effect
  eta <- drop(G[, design$causal, drop = FALSE] %*% effect)
  binary <- isTRUE(design$binary)
  y <- if (binary) rbinom(n, 1, stats::plogis(stats::qlogis(0.2) + eta)) else eta + rnorm(n)
  list(G = G, y = y, family = if (binary) "binomial" else "gaussian")
}

# P(sum_j lambda_j chi2_1 > q) by Imhof's inversion of the characteristic
# function: 1/2 + (1/pi) int_0^Inf sin(theta(u)) / (u rho(u)) du.
imhof <- function(q, lambda) {
  # Scaled so that the largest weight is 1.
  q <- q / max(lambda)
  lambda <- lambda / max(lambda)
  lambda <- lambda[lambda > 1e-10]
  integrand <- function(u) {
    theta <- 0.5 * colSums(atan(outer(lambda, u))) - 0.5 * q * u
    rho <- exp(colSums(0.25 * log1p(outer(lambda^2, u^2))))
    sin(theta) / (u * rho)
  }
  value <- stats::integrate(integrand, 0, Inf, subdivisions = 5000L, rel.tol = 1e-8,
                            abs.tol = 1e-11, stop.on.error = FALSE)$value
  min(1, max(0, 0.5 + value / pi))
}

standard_tests <- function(y, G, family, draws = 1e5) {
  X <- matrix(1, length(y))
  fit <- if (family == "binomial") stats::glm.fit(X, y, family = stats::binomial()) else
    stats::lm.fit(X, y)
  mu <- if (family == "binomial") fit$fitted.values else y - fit$residuals
  r <- y - mu
  W <- if (family == "binomial") mu * (1 - mu) else rep(sum(r^2) / (length(y) - 1), length(y))
  Gc <- sweep(G, 2, colSums(G * W) / sum(W))
  V <- crossprod(Gc * sqrt(W))
  U <- drop(crossprod(G, r))
  f <- colMeans(G) / 2
  w <- dbeta(pmin(f, 1 - f), 1, 25)
  burden <- 2 * stats::pnorm(-abs(sum(w * U)) / sqrt(drop(w %*% V %*% w)))
  WVW <- V * outer(w, w)
  quadratic <- imhof(sum((w * U)^2), eigen(WVW, symmetric = TRUE, only.values = TRUE)$values)
  z <- U / sqrt(diag(V))
  R <- stats::cov2cor(V)
  null_max <- simulate_null(t(chol(R + diag(1e-12, nrow(R)))), Inf, draws)
  max_z <- (1 + sum(abs(null_max) >= max(abs(z)))) / (draws + 1)
  c(burden = burden, quadratic = quadratic, max_z = max_z)
}
