# Sets in perfect LD (duplicated or perfectly correlated variants, a score
# covariance of rank 1) and sets left with one variant: every route counts
# or estimates them like the single variant they amount to.

test_that("tail estimates of a rank-1 covariance are the normal tail of its one score", {
  # Three copies of one score: every power's statistic is a function of |z|.
  z <- 4.2
  exact <- 2 * pnorm(-z)
  # Odd powers of a score and its opposite sum to 0: only even ones there.
  cases <- list(copies = list(u = rep(z, 3), V = matrix(1, 3, 3), powers = c(1, 2, 3, Inf)),
                opposite = list(u = c(z, -z), V = matrix(c(1, -1, -1, 1), 2), powers = c(2, Inf)),
                single = list(u = z, V = matrix(1), powers = c(1, 2, 3, Inf)))
  for (case in names(cases)) {
    set.seed(11)
    fit <- adaptive_test_summary(cases[[case]]$u, cases[[case]]$V, powers = cases[[case]]$powers,
                                 tails = importance_sampling(pilot = 2000, draws = 2e4))
    expect_true(all(abs(fit$p.value - exact) < 4 * fit$se), info = case)
    expect_lt(abs(fit$p.adaptive - exact), 4 * fit$se.adaptive)
  }
})

test_that("duplicated variants are counted like the one variant, in every route", {
  set.seed(5)
  n <- 300
  g <- rbinom(n, 2, 0.2)
  y <- 0.25 * g + rnorm(n)
  cases <- rbinom(n, 1, plogis(-1.5 + 0.5 * g))
  one <- cbind(a = g)
  three <- cbind(a = g, b = g, c = g)
  run <- function(G, ...) {
    set.seed(6)
    adaptive_test(y, G, powers = c(1, 2, Inf), n_null = 400, ...)$p.value
  }
  # Permutations reorder the trait, whatever the number of variants, so the
  # statistics of the copies rank exactly as the single variant's.
  expect_identical(unname(run(three)), unname(run(one)))
  # Simulation draws one normal per variant: the p-values agree within
  # counting error.
  set.seed(7)
  sim <- adaptive_test(y, three, powers = c(1, 2, Inf), method = "simulation", n_null = 2000)
  expect_equal(unname(sim$p.value[1]), unname(sim$p.value[3]), tolerance = 1e-12)
  set.seed(8)
  boot <- adaptive_test(cases, cbind(three, d = 2 - g), family = "binomial",
                        powers = c(1, 2, Inf), n_null = 400,
                        tails = importance_sampling(pilot = 1000, draws = 4000))
  expect_true(all(is.finite(boot$p.value) & boot$se > 0))
})

test_that("a scan estimates the tail of a set of three identical variants", {
  set.seed(21)
  n <- 400
  g <- rbinom(n, 2, 0.3)
  other <- matrix(rbinom(n * 3, 2, 0.3), n, dimnames = list(NULL, c("e", "f", "h")))
  G <- cbind(a = g, b = g, c = g, other)
  y <- 0.6 * g + rnorm(n)
  control <- importance_sampling(pilot = 2000, draws = 5000, switch_after = 1000)
  scan <- adaptive_test(y, G, method = "simulation", n_null = 1e6, tails = control,
                        sets = list(copies = c("a", "b", "c"), null = c("e", "f", "h"),
                                    alone = "a"))
  table <- as.data.frame(scan)
  expect_identical(table$estimated, c(TRUE, FALSE, TRUE))
  expect_lt(scan$copies$p.adaptive, 1e-6)
  # Both are the tail of one standard normal score.
  expect_lt(abs(scan$copies$p.adaptive - scan$alone$p.adaptive),
            4 * sqrt(scan$copies$se.adaptive^2 + scan$alone$se.adaptive^2))
})

test_that("sets left with one variant after filters, and rank-1 meta sets, are tested", {
  set.seed(31)
  n <- 250
  g <- rbinom(n, 2, 0.25)
  G <- cbind(a = g, rare = 0, b = g)
  y <- 0.3 * g + rnorm(n)
  set.seed(32)
  fit <- adaptive_test(y, G[, 1:2], method = "simulation", n_null = 300,
                       tails = importance_sampling(pilot = 1000, draws = 3000))
  expect_identical(fit$n_dropped, 1L)
  expect_true(all(fit$se > 0))
  studies <- list(study_scores(y[1:120], G[1:120, ]), study_scores(y[121:n], G[121:n, ]))
  set.seed(33)
  meta <- adaptive_test_meta(studies, n_null = 300, powers = c(1, 2, Inf),
                             tails = importance_sampling(pilot = 1000, draws = 3000))
  expect_true(all(meta$se > 0 & meta$p.value < 1))
})
