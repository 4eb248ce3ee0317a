# Tail estimation for the bootstrap route: tilted Bernoulli draws against an
# R computation, the weight bound, the same bits on any number of threads,
# accuracy against plain bootstrap counts, and validity where the normal
# null of the simulation route fails.

boot <- asNamespace("Tovl")

# Tilts placed by the package on a small design whose scores' largest
# bootstrap variance is 1, as bootstrap_tail_pvalues() places them.
placed_tilts <- function(left, mu, powers, thresholds, defensive = 0.1) {
  V <- tcrossprod(left * rep(sqrt(mu * (1 - mu)), each = nrow(left)))
  left <- left / sqrt(max(diag(V)))
  basis <- boot$tail_basis(V / max(diag(V)))
  directions <- lapply(powers, boot$tilt_directions, basis = basis,
                       start = rep(1, ncol(basis$factor)))
  list(left = left,
       tilts = boot$bootstrap_tilts(left, mu, basis, powers, directions, thresholds, defensive))
}

# A small rare-variant case-control design with a signal at p near 1e-3.
rare_design <- function() {
  set.seed(3)
  n <- 300
  x <- rnorm(n)
  f <- c(0.01, 0.02, 0.03, 0.08, 0.15)
  G <- matrix(rbinom(n * 5, 2, rep(f, each = n)), n)
  y <- rbinom(n, 1, plogis(-2.2 + 0.5 * x + 0.9 * G[, 2] + 0.5 * G[, 3]))
  list(y = y, G = G, x = x)
}

test_that("tilted draws, weights and tails match an R computation from the same seed", {
  set.seed(5)
  left <- matrix(rnorm(3 * 40), 3, 40)
  mu <- runif(40, 0.05, 0.4)
  mu[1] <- 0  # never a case, and never tilted
  powers <- c(1, 2, 3, Inf)
  placed <- placed_tilts(left, mu, powers, c(3, 8, 12, 2.5))
  expect_gt(length(placed$tilts$shares), 8)
  args <- list(left = placed$left, mu = mu, tilts = placed$tilts, powers = powers,
               n_draws = 60L, observed = c(2, 6, 9, 2), n_groups = 4L)
  got <- expect_matches_reference(boot$tilted_draws, ref_tilted_draws, args)
  expect_gt(got$adaptive, 0)
})

test_that("a family's tilts score every weighting from the same draw, as an R computation does", {
  set.seed(7)
  left <- matrix(rnorm(3 * 40), 3, 40)
  mu <- runif(40, 0.05, 0.4)
  powers <- c(1, 2, Inf)
  placed <- placed_tilts(left, mu, powers, c(3, 8, 2.5))
  # A second weighting's scores below the first's: the tilts read only the
  # first's, yet each draw's statistics are formed for both.
  family_left <- rbind(placed$left, placed$left[2:3, ] * c(2, 0.5))
  tilts <- placed$tilts
  tilts$linear <- rbind(tilts$linear, matrix(0, 2, ncol(tilts$linear)))
  args <- list(left = family_left, mu = mu, tilts = tilts, powers = powers, n_draws = 50L,
               observed = c(2, 6, 2, 1.5, 3, 1.2), n_groups = 4L, segments = c(3, 2))
  got <- expect_matches_reference(boot$tilted_draws, ref_tilted_draws, args)
  expect_length(got$tail, 6)
  # The first weighting's tails are those of its own draws, bit for bit.
  set.seed(42)
  alone <- boot$tilted_draws(placed$left, mu, placed$tilts, powers, 50L, c(2, 6, 2), 4L)
  expect_bitwise(got$tail[1:3], alone$tail)
  expect_bitwise(got$log_weights, alone$log_weights)
})

test_that("the weights never exceed 1 / defensive, wherever the tilts sit", {
  set.seed(6)
  left <- matrix(rnorm(4 * 60), 4, 60)
  mu <- runif(60, 0.02, 0.3)
  for (defensive in c(0.1, 0.5)) {
    placed <- placed_tilts(left, mu, c(1, 2, 4, Inf), c(1, 3, 2, 0.5), defensive)
    res <- boot$tilted_draws(placed$left, mu, placed$tilts, c(1, 2, 4, Inf), 3000L,
                             c(1, 3, 2, 0.5), 2L)
    expect_true(all(res$log_weights <= -log(defensive)), info = defensive)
  }
})

test_that("malformed tilts are R errors before anything is drawn", {
  left <- matrix(1, 2, 3)
  mu <- c(0.1, 0.2, 0.3)
  ok <- list(probabilities = matrix(mu), linear = matrix(0, 2, 1), constants = 0, shares = 1)
  with_tilts <- function(...) utils::modifyList(ok, list(...))
  cases <- list(
    list(with_tilts(probabilities = matrix(c(0.1, 1.2, 0.3))), 10L, 2L,
         "probabilities must lie in \\[0, 1\\]"),
    list(with_tilts(probabilities = matrix(0.5, 2, 1)), 10L, 2L,
         "probabilities must have one row per subject"),
    list(with_tilts(linear = matrix(NaN, 2, 1)), 10L, 2L, "linear must be finite"),
    list(with_tilts(shares = 0.5), 10L, 2L, "shares must be positive and sum to 1"),
    list(with_tilts(constants = c(0, 1)), 10L, 2L, "constants must be finite, one per tilt"),
    list(ok, 10L, 11L, "n_groups must be at least 2 and at most n_draws"))
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    expect_error(boot$tilted_draws(left, mu, case[[1]], 1, case[[2]], 1, case[[3]]), case[[4]])
    expect_identical(.Random.seed, before)
  }
})

test_that("1, 2 and 8 threads give the same bits and generator state", {
  d <- rare_design()
  run <- function(threads) {
    old <- options(Tovl.threads = threads, Tovl.batch_size = 64)
    on.exit(options(old))
    set.seed(21)
    # One weighting and the family of two.
    fits <- lapply(list("beta", weightings()), function(weights) {
      adaptive_test(d$y, d$G, d$x, family = "binomial", powers = c(1:4, Inf),
                    weights = weights,
                    tails = importance_sampling(pilot = 500, draws = 2000, se_groups = 7),
                    stopping = "none")
    })
    list(fits, .Random.seed)
  }
  single <- run(1)
  for (threads in c(2, 8)) expect_identical(run(threads), single, info = threads)
})

test_that("estimates agree with counted p-values from a long plain bootstrap", {
  d <- rare_design()
  set.seed(13)
  counted <- adaptive_test(d$y, d$G, d$x, family = "binomial", n_null = 2e5, weights = "beta")
  set.seed(12)
  control <- importance_sampling(pilot = 5000, draws = 20000)
  est <- adaptive_test(d$y, d$G, d$x, family = "binomial", tails = control, weights = "beta",
                       stopping = "none")
  counted_se <- function(p) sqrt(p * (1 - p) / 2e5)
  expect_true(all(abs(est$p.value - counted$p.value) <
                    3 * sqrt(est$se^2 + counted_se(counted$p.value)^2)))
  expect_lt(abs(est$p.adaptive - counted$p.adaptive),
            3 * sqrt(est$se.adaptive^2 + counted_se(counted$p.adaptive)^2))
  expect_lt(counted$p.adaptive, 3e-3)
  expect_match(est$settings$counting, "importance sampling estimate")
  expect_identical(est$settings$method, "bootstrap")
})

test_that("scans of the bootstrap route estimate the sets still going, by default", {
  rule <- early_stopping()
  expect_identical(boot$check_tails("auto", "bootstrap", rule), importance_sampling())
  expect_null(boot$check_tails("auto", "permutation", rule))
  d <- rare_design()
  set.seed(232)
  null_set <- d$G[sample(nrow(d$G)), ]
  scan <- adaptive_test(d$y, list(null = null_set, planted = d$G), d$x, family = "binomial",
                        n_null = 1e6, weights = "beta",
                        tails = importance_sampling(pilot = 2000, draws = 5000,
                                                    switch_after = 1000))
  expect_identical(scan$null$settings$counting, boot$rank_rule)
  expect_false(is.null(scan$planted$se.adaptive))
  expect_identical(scan$planted$settings$n_null, 1000L)
  expect_lt(scan$planted$p.adaptive, 3e-3)
  expect_identical(as.data.frame(scan)$estimated, c(FALSE, TRUE))
})

test_that("on the rare design the estimate matches the long bootstrap, the normal null does not", {
  # The data set of data-raw/bootstrap_tails.R (n = 1000, 6.6% cases, 7 of
  # 10 variants below frequency 0.02, z-scores), whose reference adaptive
  # p-value and standard error there come from 4e6 plain bootstrap draws in
  # R alone.
  reference <- 0.0010182
  reference_se <- 1.6e-5
  set.seed(52)
  x <- rnorm(1000)
  f <- c(0.002, 0.004, 0.006, 0.008, 0.01, 0.014, 0.018, 0.05, 0.1, 0.2)
  G <- matrix(rbinom(1000 * 10, 2, rep(f, each = 1000)), 1000)
  y <- rbinom(1000, 1, plogis(-2.75 + 0.5 * x + drop(G %*% c(0, 0, 0, 1.2, 0, 1.2, 0, 0, 0, 0))))
  estimate <- function(method) {
    set.seed(1)
    adaptive_test(y, G, x, family = "binomial", method = method, weights = NULL,
                  standardize = TRUE, tails = importance_sampling(pilot = 5000, draws = 30000),
                  stopping = "none")
  }
  tilted <- estimate("bootstrap")
  expect_lt(abs(tilted$p.adaptive - reference),
            3 * sqrt(tilted$se.adaptive^2 + reference_se^2))
  expect_lt(tilted$se.adaptive, 0.1 * reference)
  # The normal null puts the same statistics a hundred times further out.
  normal <- estimate("simulation")
  expect_lt(normal$p.adaptive + 3 * normal$se.adaptive, reference / 20)
})
