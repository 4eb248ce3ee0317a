# Binary traits held to their level: the bootstrap route's null draws, its
# place as the default, and its type I error on a rare binary design where
# the normal null of the simulation route is too liberal.

test_that("the bootstrap route scores fitted-probability traits against adjusted features", {
  set.seed(211)
  n <- 150
  z <- rnorm(n)
  G <- matrix(rbinom(n * 3, 2, 0.3), n, 3)
  y <- rbinom(n, 1, plogis(-1 + z))
  fit <- glm(y ~ z, family = binomial)
  mu <- fitted(fit)
  X <- cbind(1, z)
  adjusted <- G - X %*% solve(t(X) %*% (mu * (1 - mu) * X), t(X) %*% (mu * (1 - mu) * G))
  set.seed(212)
  got <- adaptive_test(y, G, z, family = "binomial", n_null = 300, weights = NULL,
                       powers = c(1, 2, Inf))
  expect_identical(got$settings$method, "bootstrap")
  set.seed(212)
  expect_equal(got$null, bootstrap_null(t(adjusted), mu, c(1, 2, Inf), 300), tolerance = 1e-8)
  expect_error(adaptive_test(rnorm(n), G, method = "bootstrap"), "needs family = \"binomial\"",
               fixed = TRUE)
})

test_that("the bootstrap holds its level on a rare binary design", {
  # 1,000 subjects, about 7% cases, 7 of 10 variants below 2%, z-scores.
  set.seed(213)
  n <- 1000
  maf <- c(0.004, 0.006, 0.008, 0.01, 0.012, 0.015, 0.018, 0.05, 0.1, 0.2)
  reps <- 600
  p <- t(vapply(seq_len(reps), function(r) {
    G <- vapply(maf, function(f) rbinom(n, 2, f), numeric(n))
    x <- rnorm(n)
    y <- rbinom(n, 1, plogis(-2.7 + 0.5 * x))
    vapply(c("bootstrap", "simulation"), function(m) {
      adaptive_test(y, G, x, family = "binomial", method = m, n_null = 199,
                    weights = NULL, standardize = TRUE,
                    filters = variant_filters(mac = 0))$p.adaptive
    }, 0)
  }, c(bootstrap = 0, simulation = 0)))
  # Three standard errors above each level with 600 data sets.
  bound <- function(alpha) alpha + 3 * sqrt(alpha * (1 - alpha) / reps)
  for (alpha in c(0.05, 0.01)) {
    expect_lt(mean(p[, "bootstrap"] <= alpha), bound(alpha))
  }
  # The normal null is liberal here (0.093 at 0.05 with 4,000 data sets and
  # B = 1999, data-raw/binary_type1.R); with these few it is at least above
  # the level.
  expect_gt(mean(p[, "simulation"] <= 0.05), 0.05)
})
