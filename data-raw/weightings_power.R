# Power of the default adaptive test (powers x the weightings() family)
# against three standard tests, and its level, on five designs: three rare
# causal variants in one direction; rare causal variants in both
# directions; one common causal variant among rare ones; half the variants
# causal; a binary trait at 20% prevalence with rare causal variants.
# Standard tests, each with Beta(1, 25) weights of the minor allele
# frequency (the field's usual choice): the burden test (weighted sum of
# the scores, normal p-value), the quadratic test sum_j w_j^2 U_j^2 with
# its p-value from a numerical inversion of the characteristic function of
# the weighted chi-squared sum (Imhof's integral, below), and max-|Z| (the
# largest standardised score, its p-value counted over 1e5 draws of
# N(0, V)). Writes data-raw/weightings_power.csv.
#
# The call is the default one, adaptive_test(y, G, family = family): rounds
# of null draws that stop once the p-value is settled, and tail estimation
# of a test still going after 10,000 draws, on the default route of the
# binary trait (the bootstrap); the quantitative traits take
# method = "simulation" (their default route, permutation, counts up to
# 1e6 shuffles for a p-value below 1e-5, about a minute a data set).
#
# Rscript data-raw/weightings_power.R [power replicates] [null replicates] [cores]
#   [route of the quantitative traits]
library(Tovl)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
null_reps <- if (length(args) >= 2) as.integer(args[2]) else 600L
cores <- if (length(args) >= 3) as.integer(args[3]) else 4L
quantitative_route <- if (length(args) >= 4) args[4] else "simulation"
RNGkind("L'Ecuyer-CMRG")
set.seed(31)
options(Tovl.threads = 1)

n <- 1000
maf <- c(seq(0.002, 0.02, length.out = 20), 0.05, 0.1, 0.2, 0.3, 0.4)
rare <- 1:20
designs <- list(
  rare_one_direction = list(causal = c(3, 9, 15), effect = c(0.65, 0.65, 0.65)),
  rare_both_directions = list(causal = c(2, 6, 10, 14, 18, 20),
                              effect = c(0.55, -0.55, 0.55, -0.55, 0.55, -0.55)),
  common_among_rare = list(causal = 24, effect = 0.2),
  half_causal = list(causal = seq(1, 25, by = 2), effect = rep(0.12, 13)),
  binary_rare = list(causal = c(4, 10, 16, 19), effect = rep(0.9, 4), binary = TRUE))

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

standard_tests <- function(y, G, family) {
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
  null_max <- simulate_null(t(chol(R + diag(1e-12, nrow(R)))), Inf, 1e5)
  max_z <- (1 + sum(abs(null_max) >= max(abs(z)))) / (1e5 + 1)
  c(burden = burden, quadratic = quadratic, max_z = max_z)
}

one_data_set <- function(design, null) {
  G <- sapply(maf, function(f) rbinom(n, 2, f))
  G[1, colSums(G) == 0] <- 1
  effect <- if (null) 0 * design$effect else design$effect
  eta <- drop(G[, design$causal, drop = FALSE] %*% effect)
  binary <- isTRUE(design$binary)
  y <- if (binary) rbinom(n, 1, stats::plogis(stats::qlogis(0.2) + eta)) else eta + rnorm(n)
  family <- if (binary) "binomial" else "gaussian"
  method <- if (binary) "auto" else quantitative_route
  default <- adaptive_test(y, G, family = family, method = method)$p.adaptive
  c(default = default, standard_tests(y, G, family))
}

started <- Sys.time()
rows <- list()
for (name in names(designs)) {
  for (null in c(FALSE, TRUE)) {
    count <- if (null) null_reps else reps
    p <- do.call(rbind, parallel::mclapply(seq_len(count), function(i) {
      one_data_set(designs[[name]], null)
    }, mc.cores = cores, mc.set.seed = TRUE))
    for (alpha in c(0.05, 0.01, 0.001)) {
      rate <- colMeans(p <= alpha)
      rows[[length(rows) + 1L]] <- data.frame(
        design = name, null = null, alpha = alpha, replicates = count,
        default = rate[["default"]], burden = rate[["burden"]],
        quadratic = rate[["quadratic"]], max_z = rate[["max_z"]],
        default_over_best = rate[["default"]] / max(rate[c("burden", "quadratic", "max_z")]))
    }
  }
}
table <- do.call(rbind, rows)
utils::write.csv(table, "data-raw/weightings_power.csv", row.names = FALSE)
print(table, digits = 3)
cat(sprintf(paste("%d power and %d null replicates per design, default calls (quantitative",
                  "traits by %s), %d cores, %.0f s\n"),
            reps, null_reps, quantitative_route, cores,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
