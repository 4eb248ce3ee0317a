# The high-level adaptive tests: calibration under the null, power under a
# planted association, agreement of the routes with each other and with
# exact answers, the rank rule, reproducible scans and the methods.

# A small study without association: trait, features, one covariate.
null_study <- function(n = 40, m = 5) {
  list(y = rnorm(n), G = matrix(rbinom(n * m, 2, 0.3), n, m), z = rnorm(n))
}

# Binomial bounds, far out, for the number of p-values at most 0.05.
within_binomial <- function(p, level = 0.05) {
  bounds <- qbinom(c(0.0005, 0.9995), length(p), level)
  hits <- sum(p <= level)
  expect(hits >= bounds[1] && hits <= bounds[2],
         sprintf("%d of %d p-values <= %g, outside [%d, %d]", hits, length(p), level,
                 bounds[1], bounds[2]))
}

test_that("under no association the p-values are roughly uniform", {
  set.seed(11)
  p <- replicate(200, {
    d <- null_study()
    perm <- adaptive_test(d$y, d$G, d$z, powers = c(1, 2, Inf), n_null = 99)
    sim <- adaptive_test(d$y, d$G, d$z, powers = c(1, 2, Inf), method = "simulation",
                         n_null = 99)
    grouped <- adaptive_test_grouped(matrix(rnorm(6), 2), diag(2), diag(3), c(1, Inf),
                                     c(1, 2), n_null = 99)
    c(perm$p.value[["beta:2"]], perm$p.adaptive, sim$p.value[["equal:2"]], sim$p.adaptive,
      grouped$p.adaptive)
  })
  for (i in seq_len(nrow(p))) within_binomial(p[i, ])
})

test_that("a strong planted association gives a small adaptive p-value", {
  set.seed(12)
  d <- null_study(n = 200, m = 6)
  d$y <- d$y + 0.8 * d$G[, 2]
  for (method in c("permutation", "simulation")) {
    fit <- adaptive_test(d$y, d$G, d$z, method = method, n_null = 200, weights = NULL)
    expect_lt(fit$p.adaptive, 0.01)
  }
  status <- rbinom(200, 1, plogis(-0.5 + 1.2 * d$G[, 2]))
  expect_lt(adaptive_test(status, d$G, d$z, family = "binomial", n_null = 200)$p.adaptive, 0.01)
  U <- rbind(c(4, 0.2, -0.5), c(3.5, 0.1, 0.3))
  # Ties at the floor 1 / (B + 1) count, so the grouped test needs more
  # simulations than its 20 statistics to reach below 0.01.
  expect_lt(adaptive_test_grouped(U, diag(2), diag(3), n_null = 2000)$p.adaptive, 0.01)
})

test_that("the permutation and simulation routes agree within Monte-Carlo error", {
  set.seed(22)
  d <- null_study(n = 300, m = 6)
  d$y <- d$y + 0.2 * d$G[, 1] - 0.1 * d$G[, 3]
  B <- 4000
  perm <- adaptive_test(d$y, d$G, d$z, n_null = B)
  sim <- adaptive_test(d$y, d$G, d$z, method = "simulation", n_null = B)
  p <- c(perm$p.value, adaptive = perm$p.adaptive)
  q <- c(sim$p.value, adaptive = sim$p.adaptive)
  m <- (p + q) / 2
  expect_true(all(abs(p - q) <= 4 * sqrt(2 * m * (1 - m) / B) + 0.01), info = paste(p, q))
})

test_that("simulated p-values of powers 1 and 2 match the exact normal answers", {
  set.seed(14)
  B <- 20000
  U <- c(1.1, 0.4, -0.3, 1.2)
  V <- 0.3 + diag(0.7, 4)
  exact1 <- 2 * pnorm(-abs(sum(U)) / sqrt(sum(V)))
  exact2 <- pchisq(sum(U^2), 4, lower.tail = FALSE)
  p1 <- adaptive_test_summary(U, V, powers = 1, n_null = B)$p.value[["1"]]
  p2 <- adaptive_test_summary(U, diag(4), powers = 2, n_null = B)$p.value[["2"]]
  expect_lte(abs(p1 - exact1), 4 * sqrt(exact1 * (1 - exact1) / B) + 1 / B)
  expect_lte(abs(p2 - exact2), 4 * sqrt(exact2 * (1 - exact2) / B) + 1 / B)
})

test_that("p-values by sorting equal the definition by pairwise counts", {
  observed <- c(2, -3, 0)
  null <- cbind(c(-2, 2, 1, 3, NaN, -0), c(3, -3, 3, 1, 2, 4), c(0, -0, 1, 0, 5, 0))
  p <- sapply(1:3, function(g) Tovl:::rank_pvalues(observed[g], null[, g, drop = FALSE])$minp)
  a <- abs(unname(rbind(observed, null)))
  a[is.na(a)] <- -Inf
  pairwise <- sapply(1:3, function(g) sapply(a[, g], function(v) sum(a[, g] >= v))) / 7
  expect_identical(p, pairwise)
  fit <- Tovl:::new_test(c(u = 1), setNames(observed, c("1", "2", "Inf")), null, list())
  minp <- apply(pairwise, 1, min)
  expect_identical(unname(fit$p.value), pairwise[1, ])
  expect_identical(fit$p.adaptive, mean(minp <= minp[1]))
  expect_identical(fit$null_minp, minp[-1])
})

test_that("ranks within the tie tolerance equal the pairwise definition", {
  set.seed(16)
  B <- 400
  base <- round(rnorm(B * 4), 1)
  # Ties, near-ties either side of the tolerance, NaN, signed zeros, infinities.
  near <- base * (1 + sample(c(0, 5e-10, -5e-10, 2e-9, -2e-9), B * 4, replace = TRUE))
  near[sample(B * 4, 12)] <- c(NaN, NA, -0, 0, Inf, -Inf)
  null <- matrix(near, B, 4)
  observed <- c(1.3, -0.7, NaN, 2 * (1 + 4e-10))
  ranked <- Tovl:::rank_pvalues(observed, null)
  a <- abs(rbind(observed, null))
  a[is.na(a)] <- -Inf
  shrink <- 1 - 1e-9
  pairwise <- sapply(1:4, function(g) sapply(a[, g], function(v) sum(a[, g] >= v * shrink)))
  pairwise <- pairwise / (B + 1)
  expect_identical(ranked$p_value, pairwise[1, ])
  expect_identical(ranked$minp, unname(apply(pairwise, 1, min)))
})

test_that("the grouped test ranks its statistics among simulations drawn by rnorm", {
  U <- rbind(c(1.2, -0.4, 2), c(0.3, 1.5, -1))
  rows <- matrix(c(1, 0.4, 0.4, 1), 2)
  cols <- 0.2 + diag(0.8, 3)
  set.seed(15)
  fit <- adaptive_test_grouped(U, rows, cols, c(2, Inf), c(1, 3), n_null = 300)
  expect_identical(fit$statistic, c(`2,1` = sum(U^2), `2,3` = sum(rowSums(U^2)^3),
                                    `Inf,1` = 2 + 1.5, `Inf,3` = 2^3 + 1.5^3))
  set.seed(15)
  left <- Tovl:::sqrt_factor(rows)
  right <- t(Tovl:::sqrt_factor(cols))
  null <- t(replicate(300, {
    S <- left %*% matrix(rnorm(6), 2) %*% right
    peak <- apply(abs(S), 1, max)
    c(sum(rowSums(S^2)), sum(rowSums(S^2)^3), sum(peak), sum(peak^3))
  }))
  expect_equal(unname(fit$null), null, tolerance = 1e-12)
  # The rank rule by pairwise counts among the observed and the 300 rows.
  a <- abs(rbind(fit$statistic, fit$null))
  p <- sapply(1:4, function(g) sapply(a[, g], function(v) sum(a[, g] >= v))) / 301
  minp <- apply(p, 1, min)
  expect_identical(unname(fit$p.value), p[1, ])
  expect_identical(fit$p.adaptive, mean(minp <= minp[1]))
})

test_that("a scan gives the same results on 1 and on 4 workers", {
  set.seed(16)
  d <- null_study(n = 50, m = 12)
  sets <- lapply(1:6, function(i) d$G[, (2 * i - 1):(2 * i)])
  RNGkind("Wichmann-Hill")
  on.exit(RNGkind("default"))
  set.seed(17)
  one <- adaptive_test(d$y, sets, d$z, n_null = 100, cores = 1)
  after_one <- .Random.seed
  set.seed(17)
  four <- adaptive_test(d$y, sets, d$z, n_null = 100, cores = 4)
  expect_identical(one, four)
  expect_identical(after_one, .Random.seed)
  expect_identical(after_one, state_after(17, sample.int(.Machine$integer.max, 1L)))
  expect_identical(RNGkind()[1], "Wichmann-Hill")
  expect_identical(as.data.frame(one)$set, paste0("set", 1:6))
  set.seed(18)
  V <- lapply(1:5, function(i) diag(3))
  U <- lapply(1:5, function(i) rnorm(3))
  set.seed(19)
  a <- adaptive_test_summary(U, V, n_null = 100, cores = 1)
  set.seed(19)
  expect_identical(a, adaptive_test_summary(U, V, n_null = 100, cores = 4))
})

test_that("the high-level tests refuse bad input with a message naming it", {
  d <- list(y = rnorm(10), G = matrix(1, 10, 2), G3 = matrix(rep(0:2, length.out = 10), 10, 3))
  refusals <- list(
    list(quote(adaptive_test(d$y, d$G[-1, ])), "G must have length(y) = 10 rows"),
    list(quote(adaptive_test(d$y, list(d$G, d$G[-1, ]))), "G[[2]] must have length(y) = 10 rows"),
    list(quote(adaptive_test(d$y, as.data.frame(d$G))),
         "G must be a matrix or a list of them, not a data frame"),
    list(quote(adaptive_test(d$y, d$G, covariates = 1:9)),
         "covariates must have length(y) = 10 rows"),
    list(quote(adaptive_test(d$y, d$G, family = "binomial")),
         "y must hold only 0 and 1, and both, for family = \"binomial\""),
    list(quote(adaptive_test(c(d$y[-1], Inf), d$G)), "y must contain only finite values"),
    list(quote(adaptive_test(c(d$y[-1], NA), d$G, na_action = "fail")),
         "1 subject(s) have a missing trait or covariate (na_action = \"fail\")"),
    list(quote(adaptive_test(d$y, d$G, n_null = 0)), "n_null must be at least 1"),
    list(quote(adaptive_test(d$y, list(d$G), cores = 0)), "cores must be at least 1"),
    list(quote(adaptive_test_summary(1:3, diag(2))), "V must be 3 x 3 (length(U))"),
    list(quote(adaptive_test_summary(1:2, diag(c(1, -1)))), "V must be positive semi-definite"),
    list(quote(adaptive_test_summary(1:2, matrix(c(1, 0.5, 0, 1), 2))), "V must be symmetric"),
    list(quote(adaptive_test_summary(list(1:2, 1:2), list(diag(2)))),
         "V must be a list of the same length as the feature sets (2)"),
    list(quote(adaptive_test_grouped(matrix(1, 2, 3), diag(2), diag(2))),
         "col_cov must be 3 x 3 (ncol(U))"),
    # Per-set lists and named sets.
    list(quote(adaptive_test_summary(list(a = 1:2, b = 1:2), list(a = diag(2), c = diag(2)))),
         "V has names that match no feature set: \"c\""),
    list(quote(adaptive_test_summary(list(a = 1:2, b = 1:2, c = 1:2), list(b = diag(2)))),
         "V has no entry for the feature sets \"a\", \"c\""),
    list(quote(adaptive_test_summary(list(a = 1:2, b = 1:2),
                                     list(a = diag(2), b = diag(2), a = diag(2)))),
         "V has more than one entry for \"a\""),
    list(quote(adaptive_test_summary(list(1:2, 1:2), list(a = diag(2), b = diag(2)))),
         paste("V is a named list but the feature sets are not: name both lists to match",
               "them by name, or neither to match them by position")),
    list(quote(adaptive_test_summary(list(a = 1:2, b = 1:2), list(diag(2), diag(2)))),
         "the feature sets are named but V is not"),
    list(quote(adaptive_test_summary(list(a = 1:2, b = 1:2), list(a = diag(2), diag(2)))),
         "every entry of V must be named to match the feature sets"),
    list(quote(adaptive_test_summary(list(a = 1:2, a = 1:2), list(a = diag(2), a = diag(2)))),
         "the feature sets must have distinct non-empty names to match V by name"),
    list(quote(adaptive_test_summary(list(a = 1:2, b = 1:3), list(b = diag(3), a = diag(3)))),
         "V[[\"a\"]] must be 2 x 2 (length(U))"),
    list(quote(adaptive_test_grouped(list(a = matrix(1, 2, 3), b = matrix(1, 2, 3)), diag(2),
                                     list(a = diag(3), x = diag(3)))),
         "col_cov has names that match no feature set: \"x\""),
    list(quote(adaptive_test_grouped(list(a = matrix(1, 2, 3)), list(diag(2)), diag(3))),
         "the feature sets are named but row_cov is not"),
    # Values computed from the arguments that overflow double precision.
    list(quote(adaptive_test_summary(1:3, (0.4 + diag(0.6, 3)) * 1e308)),
         "an eigenvalue of V is not finite in double precision: rescale V"),
    list(quote(adaptive_test(d$y * 1e300, d$G, method = "simulation")),
         "the null covariance of the scores is not finite in double precision: rescale y or G"),
    list(quote(adaptive_test(d$y, d$G * 1e300, method = "simulation")),
         "the null covariance of the scores is not finite in double precision: rescale y or G"),
    # A finite covariance of three equal features whose eigenvalue overflows.
    list(quote(adaptive_test(sin(1:10), d$G3 * 10^153.7, method = "simulation")),
         paste("the square-root factor of the null covariance of the scores is not finite in",
               "double precision: rescale y or G"))
  )
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  # Grouped statistics that overflow are meaningless, and say so by power.
  expect_warning(adaptive_test_grouped(matrix(1:4, 2) * 1e200, diag(2), diag(2), n_null = 9),
                 "the statistic of power 1,2, 1,4, 1,8, 2,1", fixed = TRUE)
  expect_warning(adaptive_test_grouped(matrix(1:4, 2), diag(2), diag(2), inner_powers = 1100,
                                       n_null = 9),
                 "the statistic of power 1100,1, 1100,2, 1100,4, 1100,8 overflows", fixed = TRUE)
})

test_that("per-set lists are matched to named sets by name, whatever their order", {
  U <- list(a = c(3, 3, 3), b = c(0.1, 0.1, 0.1))
  V <- list(a = diag(3), b = 100 * diag(3))
  expect_same_from_seed(function() adaptive_test_summary(U, V[c("b", "a")], powers = 2,
                                                         n_null = 99),
                        function() adaptive_test_summary(U, V, powers = 2, n_null = 99))
  # Sets of different shapes: matched by position, the reversed lists would not fit.
  U <- list(a = matrix(c(1, 2, 0.5, -1, 2, 0), 2), b = matrix(c(0.3, 1, -2, 1), 2))
  rows <- list(a = diag(2), b = matrix(c(1, 0.5, 0.5, 1), 2))
  cols <- list(a = 0.2 + diag(0.8, 3), b = diag(2))
  expect_same_from_seed(function() adaptive_test_grouped(U, rows[2:1], cols[2:1], n_null = 99),
                        function() adaptive_test_grouped(U, rows, cols, n_null = 99))
})

test_that("print, summary and plot show every kind of result", {
  set.seed(20)
  d <- null_study()
  fit <- adaptive_test(d$y, d$G, powers = c(1, Inf), method = "simulation", n_null = 50)
  grouped <- adaptive_test_grouped(matrix(rnorm(4), 2), diag(2), diag(2), n_null = 50)
  scan <- adaptive_test_summary(list(a = 1:2, b = 2:1), diag(2), n_null = 50)
  expect_output(print(fit), "Adaptive p-value:")
  expect_output(print(summary(fit)), "null |T| 95%", fixed = TRUE)
  expect_output(print(scan), "Scan of 2 feature sets")
  expect_identical(summary(scan)$set, c("a", "b")[order(as.data.frame(scan)$p_adaptive)])
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (p in list(NULL, "beta:1", "equal:Inf")) expect_identical(plot(fit, power = p), fit)
  expect_identical(plot(grouped), grouped)
  expect_identical(plot(scan), median(qchisq(as.data.frame(scan)$p_adaptive, 1,
                                             lower.tail = FALSE)) / qchisq(0.5, 1))
  expect_error(plot(fit, power = 2), paste("power must be one of the powers of the test:",
                                           "beta:1, beta:Inf, equal:1, equal:Inf"), fixed = TRUE)
})
