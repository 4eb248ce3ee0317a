# Statistical soundness of the high-level tests: the rank rule of the
# grouped test, permutation against covariate-adjusted features, degenerate
# input refused before any draw, covariances as the usual formulas give
# them, the counting rules of the wrappers, p-value arithmetic in doubles
# and null matrices drawn in blocks.

# Number of p-values at most `level` must stay below a far binomial bound.
expect_at_most_level <- function(p, level) {
  bound <- qbinom(0.9995, length(p), level)
  expect(sum(p <= level) <= bound,
         sprintf("%d of %d p-values <= %g, above %d", sum(p <= level), length(p), level, bound))
}

test_that("the grouped adaptive p-value holds its level when the floor p-value ties", {
  # With 20 statistics and 20 simulations the observed smallest p-value is
  # often the floor 1/21, shared by many simulations; counting only those
  # strictly below gave P(p <= 0.05) of about 0.11.
  R <- matrix(c(1, 0.5, 0.5, 1), 2)
  C <- 0.3 + diag(0.7, 6)
  set.seed(31)
  p <- replicate(400, {
    U <- t(chol(R)) %*% matrix(rnorm(12), 2) %*% chol(C)
    adaptive_test_grouped(U, R, C, n_null = 20)$p.adaptive
  })
  expect_at_most_level(p, 1 / 21)
})

# Features and trait both driven by a covariate, no association.
confounded_study <- function(n = 80, m = 4) {
  z <- rnorm(n)
  list(y = 2 * z + rnorm(n), G = matrix(rbinom(n * m, 2, plogis(-1 + 2 * z)), n), z = z)
}

test_that("permutation holds the level when features depend on the covariates", {
  # Permuting residuals against the raw features gave none of 400 p-values
  # of powers 1 and 2 at most 0.05 on this design.
  set.seed(41)
  p <- replicate(400, {
    d <- confounded_study()
    fit <- adaptive_test(d$y, d$G, d$z, powers = c(1, 2, Inf), n_null = 39)
    c(fit$p.value, fit$p.adaptive)
  })
  for (i in 1:3) {
    hits <- sum(p[i, ] <= 0.05)
    expect_gte(hits, qbinom(0.0005, 400, 0.05))
    expect_lte(hits, qbinom(0.9995, 400, 0.05))
  }
})

test_that("the permuted features are the covariate-adjusted ones, the scores unchanged", {
  set.seed(42)
  d <- confounded_study(n = 30, m = 3)
  status <- rbinom(30, 1, plogis(d$z))
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "gaussian") d$y else status
    X <- cbind(1, d$z)
    fit0 <- if (family == "gaussian") lm(y ~ d$z) else glm(y ~ d$z, family = binomial)
    r <- y - fitted(fit0)
    W <- diag(if (family == "gaussian") rep(1, 30) else fitted(fit0) * (1 - fitted(fit0)))
    adjusted <- d$G - X %*% solve(t(X) %*% W %*% X, t(X) %*% W %*% d$G)
    set.seed(43)
    fit <- adaptive_test(y, d$G, d$z, family = family, powers = c(1, 3, Inf), n_null = 50,
                         weights = NULL)
    set.seed(43)
    null <- permute_null(t(adjusted), r, c(1, 3, Inf), 50)
    expect_equal(fit$scores, drop(crossprod(d$G, r)), tolerance = 1e-10, info = family)
    expect_equal(fit$null, null, tolerance = 1e-8, info = family)
  }
})

test_that("degenerate input is refused before anything is drawn", {
  set.seed(44)
  n <- 30
  z <- rnorm(n)
  G <- matrix(rbinom(n * 3, 2, 0.3), n)
  refusals <- list(
    list(quote(adaptive_test(rep(2.5, n), G)), "y is constant given the covariates"),
    list(quote(adaptive_test(1 + 3 * z, G, z)), "y is constant given the covariates"),
    list(quote(adaptive_test(as.numeric(z > 0), G, z, family = "binomial")),
         "y is perfectly separated by the covariates"),
    list(quote(adaptive_test(as.numeric(z > 0), G, z, family = "binomial",
                             method = "simulation")),
         "y is perfectly separated by the covariates"),
    list(quote(adaptive_test(z, G, powers = c(1, 2, 2))),
         "powers must not repeat a power (2 appears twice)"),
    list(quote(adaptive_test_summary(1:2, diag(2), powers = c(Inf, 1, Inf))),
         "powers must not repeat a power (Inf appears twice)"),
    list(quote(adaptive_test_grouped(diag(2), diag(2), diag(2), outer_powers = c(1, 1))),
         "outer_powers must not repeat a power (1 appears twice)")
  )
  for (case in refusals) {
    seed <- .Random.seed
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_identical(.Random.seed, seed, info = deparse(case[[1]]))
  }
})

test_that("an overflowing statistic warns with its power and set before the draws", {
  u <- c(40, 3, 2)
  seed_at_warning <- NULL
  set.seed(45)
  seed <- .Random.seed
  withCallingHandlers(
    fit <- adaptive_test_summary(u, diag(3), powers = c(2, 300), n_null = 20),
    warning = function(w) {
      expect_match(conditionMessage(w), "the statistic of power 300 overflows to Inf", fixed = TRUE)
      seed_at_warning <<- .Random.seed
      invokeRestart("muffleWarning")
    })
  expect_identical(seed_at_warning, seed)
  expect_warning(adaptive_test_summary(list(a = 1:3, b = u), diag(3), powers = 300, n_null = 5),
                 "feature set 2 (b): the statistic of power 300", fixed = TRUE)
})

test_that("a covariance from the textbook formula is accepted and symmetrised", {
  set.seed(46)
  n <- 60
  X <- cbind(1, rnorm(n, 50, 10), rbinom(n, 1, 0.5))
  G <- matrix(rbinom(n * 5, 2, 0.3), n)
  V <- (t(G) %*% G - t(G) %*% X %*% solve(crossprod(X)) %*% t(X) %*% G) * 1.7
  expect_false(isSymmetric(V, tol = 100 * .Machine$double.eps))
  U <- rnorm(5)
  set.seed(47)
  fit <- adaptive_test_summary(U, V, n_null = 30)
  set.seed(47)
  expect_identical(fit, adaptive_test_summary(U, (V + t(V)) / 2, n_null = 30))
  set.seed(47)
  expect_identical(fit, adaptive_test_summary(U, as.data.frame(V), n_null = 30))
  expect_error(adaptive_test_summary(U, data.frame(V, w = "a")),
               "V must be a numeric matrix, not a data frame with non-numeric columns",
               fixed = TRUE)
  expect_error(adaptive_test_summary(U, V + 1e-6 * upper.tri(V) * max(V)),
               "V must be symmetric", fixed = TRUE)
})

test_that("the permutation wrappers offer (1 + count) / (B + 1)", {
  set.seed(48)
  x <- matrix(rnorm(60), 20, 3)
  y <- rnorm(20)
  u <- drop(crossprod(x, y))
  t_obs <- c(sum(u), sum(u^2), max(abs(u)))
  for (B in c(0, 7, 40)) {
    set.seed(49)
    share <- perm_pvalues(x, y, t_obs, c(1, 2, Inf), B)
    set.seed(49)
    plus <- perm_pvalues(x, y, t_obs, c(1, 2, Inf), B, plus_one = TRUE)
    count <- round(share[1:3] * B)
    if (B == 0) count[] <- 0
    expect_identical(plus[1:3], (count + 1) / (B + 1), info = B)
    expect_identical(plus[["minp"]], share[["minp"]], info = B)
    set.seed(49)
    one <- perm_pvalue(x, y, t_obs[1], B, plus_one = TRUE)
    set.seed(49)
    count <- if (B == 0) 0 else round(perm_pvalue(x, y, t_obs[1], B)[["p.value"]] * B)
    expect_identical(one[["p.value"]], (count + 1) / (B + 1), info = B)
  }
  set.seed(49)
  expect_identical(perm_pvalues_weighted(x, y, t_obs, c(1, 2, Inf), c(1, 2, 3), 0,
                                         plus_one = TRUE)[1:3], c(`1` = 1, `2` = 1, `Inf` = 1))
})

test_that("p-values stay finite at n_null = 2^31 - 1", {
  B <- .Machine$integer.max
  expect_identical(Tovl:::plus_one_pvalue(0L, B), 1 / 2^31)
  expect_identical(Tovl:::share_as_plus_one(0.5, B), (round(B / 2) + 1) / 2^31)
})

test_that("null matrices drawn in blocks equal one call, and rank as by findInterval", {
  V <- 0.5 + diag(0.5, 2)
  set.seed(50)
  fit <- adaptive_test_summary(c(0.3, -1), V, powers = c(2, Inf), n_null = 70000)
  set.seed(50)
  expect_identical(fit$null, simulate_null(Tovl:::sqrt_factor(V), c(2, Inf), 70000))
  # The ranks by one sort equal a search of each value, less the tie
  # tolerance, in the sorted column.
  p <- sapply(1:2, function(g) {
    a <- abs(c(fit$statistic[g], fit$null[, g]))
    (70001 - findInterval(a * (1 - 1e-9), sort(a), left.open = TRUE)) / 70001
  })
  minp <- pmin(p[, 1], p[, 2])
  expect_identical(unname(fit$p.value), p[1, ])
  expect_identical(fit$null_minp, minp[-1])
  expect_identical(fit$p.adaptive, mean(minp <= minp[1]))
})
