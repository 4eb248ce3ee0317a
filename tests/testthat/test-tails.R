# Tail estimation far below 1/B: the compiled draws, weights and tails
# against an R computation, the weight bound, accuracy against exact tails
# and plain simulation, and the same bits on any number of threads.

tails <- asNamespace("Tovl")

# A small correlated design and a mixture placed by the package for it.
tail_design <- function(k = 4, rho = 0.4) rho + diag(1 - rho, k)
design_mixture <- function(V, powers, thresholds, defensive = 0.1) {
  basis <- tails$tail_basis(V)
  directions <- lapply(powers, tails$tail_directions, basis = basis,
                       start = rep(1, ncol(basis$factor)))
  list(basis = basis,
       mixture = tails$tail_mixture(basis$values, powers, directions, thresholds, defensive))
}

test_that("draws, weights and tails match an R computation from the same seed", {
  powers <- c(1, 2, 3, Inf)
  placed <- design_mixture(tail_design(), powers, c(4, 12, 20, 2.5))
  expect_true(any(placed$mixture$sds != 1))  # the tilt of power 2 is there
  args <- list(factor = placed$basis$factor, powers = powers, mixture = placed$mixture,
               n_draws = 120L, observed = c(3, 10, 15, 2.2), n_groups = 5L)
  got <- expect_matches_reference(tails$tail_draws, ref_tail_draws, args)
  expect_gt(got$adaptive, 0)
  # Scores near 1e39: power 8 overflows to Inf in most draws, and the tied
  # magnitudes rank in draw order.
  tied <- modifyList(args, list(factor = args$factor * 1e39, observed = c(3e39, 1e117, Inf, 2e39),
                                powers = c(1, 3, 8, Inf), n_draws = 150L))
  got <- expect_matches_reference(tails$tail_draws, ref_tail_draws, tied)
  expect_gt(got$tail[3], 0.5)
  expect_gt(got$adaptive, 0)
})

test_that("a family's turned components and segments of scores match an R computation", {
  # Two weightings of four correlated scores: the second weighs them 2, 0.5,
  # 1 and 3 times the first, so its power-2 tilt is turned into the first's
  # basis.
  powers <- c(1, 2, 3, Inf)
  ratios <- c(rep(1, 4), 2, 0.5, 1, 3)
  V <- kronecker(matrix(1, 2, 2), tail_design()) * tcrossprod(ratios)
  scores <- list(beta = c(1.5, 0.8, 1.1, 0.2), equal = c(1.5, 0.8, 1.1, 0.2) * ratios[5:8])
  placed <- tails$family_basis(scores, V, powers)
  thresholds <- c(4, 12, 20, 2.5, 3, 9, 12, 2)
  mixture <- tails$family_mixture(placed$members, powers, thresholds, 0.1)
  expect_true(any(mixture$rotation_of == 2))  # the second weighting's tilt, turned
  args <- list(factor = placed$basis$factor, powers = powers, mixture = mixture,
               n_draws = 100L, observed = thresholds * 0.8, n_groups = 4L,
               segments = placed$sizes)
  got <- expect_matches_reference(tails$tail_draws, ref_tail_draws, args)
  expect_length(got$tail, 8)
  expect_gt(got$adaptive, 0)
  # The draws' log weights stay under the bound of the defensive share.
  expect_true(all(got$log_weights <= -log(0.1)))
  expect_error(tails$tail_draws(args$factor, powers, mixture, 10L, args$observed, 2L,
                                segments = c(4, 3)),
               "segments must add up to the rows of the scores")
  turned_off_centre <- modifyList(mixture, list(means = mixture$means + 1))
  expect_error(tails$tail_draws(args$factor, powers, turned_off_centre, 10L, args$observed, 2L,
                                segments = placed$sizes),
               "a turned component must be centred")
})

test_that("a far direction whose share underflows once scaled for its weighting is left out", {
  # Two weightings' directions at distances 1 and 38.6: the far one's share,
  # 2 units of the smallest double for one weighting, is 0 once halved
  # between them, which the draws would refuse (found on a 25-variant set).
  member <- list(turn = diag(2), kept = 1:2, values = c(1, 1),
                 directions = list(list(z = diag(2), M = c(1, 1 / sqrt(1 + 2 * 743.7)))))
  one <- tails$tail_mixture(member$values, 1, member$directions, 1, 0)
  expect_gt(min(one$shares), 0)
  expect_lt(min(one$shares), 1e-322)
  mixture <- tails$family_mixture(list(member, member), 1, c(1, 1), 0.1)
  expect_equal(mixture$shares, c(0.1, rep(0.225, 4)))
  expect_identical(dim(mixture$means), c(2L, 5L))
  expect_identical(mixture$rotation_of, rep(0, 5))
  got <- tails$tail_draws(diag(2), 1, mixture, 50L, c(1, 1), 2L, segments = c(1, 1))
  expect_true(all(is.finite(got$tail)))
})

test_that("the compiled direction search gives the bits of optim's BFGS in R", {
  factors <- list(ar = tails$tail_basis(0.8^abs(outer(1:6, 1:6, "-")))$factor,
                  blocks = t(chol(kronecker(diag(2), matrix(0.5, 3, 3)) + diag(0.5, 6))))
  starts <- list(ones = rep(1, 6), row = c(1, 0.2, 0, 0, -0.1, 0), mixed = c(0.3, -2, 1, 0.5, 0, 1))
  for (f in names(factors)) for (g in c(3, 4, 7)) for (s in names(starts)) {
    expect_identical(tails$direction_maximum(factors[[f]], g, starts[[s]]),
                     ref_direction_maximum(factors[[f]], g, starts[[s]]),
                     info = paste(f, g, s))
  }
  # Where the objective is not finite the unit start comes back.
  expect_identical(tails$direction_maximum(diag(2), 3, c(1, -1)), c(1, -1) / sqrt(2))
  expect_error(tails$direction_maximum(diag(2), 3, 1), "one value per column of factor")
})

test_that("the weights never exceed 1 / defensive, wherever the mixture sits", {
  for (defensive in c(0.1, 0.5)) {
    placed <- design_mixture(tail_design(6), c(1, 2, 4, Inf), c(1, 3, 2, 0.5), defensive)
    set.seed(8)
    res <- tails$tail_draws(placed$basis$factor, c(1, 2, 4, Inf), placed$mixture, 5000L,
                            c(1, 3, 2, 0.5), 2L)
    expect_true(all(res$log_weights <= -log(defensive)), info = defensive)
    expect_lt(max(exp(res$log_weights)), 1 / defensive * (1 + 1e-12))
  }
})

test_that("power 1 on V = I gives the exact normal tail at 1e-8", {
  k <- 10
  t <- qnorm(0.5e-8, lower.tail = FALSE) * sqrt(k)
  set.seed(3)
  res <- tails$tail_pvalues(c(t, rep(0, k - 1)), diag(k), 1)
  expect_lt(abs(res$p.value[["1"]] - 1e-8), 3 * res$se[["1"]])
  expect_lt(res$se[["1"]], 0.02 * 1e-8)
  expect_equal(res$p.adaptive, res$p.value[["1"]], tolerance = 1e-12)
  expect_identical(res$n_draws, 120000L)
})

test_that("estimates agree with counted p-values from plain simulation", {
  V <- tail_design(5, 0.3)
  u <- c(2.2, 1.9, 0.4, 2.6, -0.3)
  powers <- c(1, 2, 4, Inf)
  set.seed(13)
  counted <- adaptive_test_summary(u, V, powers, n_null = 1e5)
  set.seed(12)
  est <- tails$tail_pvalues(u, V, powers, importance_sampling(pilot = 5000, draws = 20000))
  counted_se <- function(p) sqrt(p * (1 - p) / 1e5)
  expect_true(all(abs(est$p.value - counted$p.value) <
                    3 * sqrt(est$se^2 + counted_se(counted$p.value)^2)))
  expect_lt(abs(est$p.adaptive - counted$p.adaptive),
            3 * sqrt(est$se.adaptive^2 + counted_se(counted$p.adaptive)^2))
  expect_lt(counted$p.adaptive, 0.05)
})

test_that("1, 2 and 8 threads give the same bits and generator state", {
  V <- tail_design(6, 0.2)
  u <- c(3, 2.5, -1, 0.2, 2.8, 1)
  run <- function(threads) {
    old <- options(Tovl.threads = threads, Tovl.batch_size = 64)
    on.exit(options(old))
    control <- importance_sampling(pilot = 1000, draws = 3000, se_groups = 7)
    set.seed(21)
    one <- tails$tail_pvalues(u, V, c(1:4, Inf), control)
    # A family of two weightings, whose mixture holds turned components.
    w <- c(3, 1, 0.5, 2, 1, 1)
    joint <- kronecker(matrix(1, 2, 2), V) * tcrossprod(c(rep(1, 6), w))
    family <- tails$family_tail_pvalues(list(a = u, b = u * w), joint, c(1:4, Inf), control)
    list(one, family, .Random.seed)
  }
  single <- run(1)
  for (threads in c(2, 8)) expect_identical(run(threads), single, info = threads)
})

test_that("settings are checked and printed, failures are R errors", {
  expect_output(print(importance_sampling()),
                "pilot of 20000 draws, then 1e\\+05|pilot of 20000 draws, then 100000")
  expect_error(importance_sampling(defensive = 1), "defensive must be a number between 0 and 1")
  expect_error(importance_sampling(draws = 10, se_groups = 20), "draws must be at least 20")
  expect_error(tails$tail_pvalues(1, diag(1), 1, early_stopping()),
               "control must be an importance_sampling\\(\\) setting")
  expect_error(tails$tail_pvalues(1, matrix(0, 1, 1), 1), "V must have a positive variance")
  bad <- list(means = matrix(0, 2, 2), sds = matrix(1, 2, 2), shares = c(0.5, 0.6))
  expect_error(tails$tail_draws(diag(2), 1, bad, 10L, 1, 2L),
               "shares must be positive and sum to 1", class = "std::invalid_argument")
  ok <- list(means = matrix(0, 2, 1), sds = matrix(1, 2, 1), shares = 1)
  expect_error(tails$tail_draws(diag(2), 1, ok, 10L, 1, 11L),
               "n_groups must be at least 2 and at most n_draws")
})

test_that("the tests estimate tails when asked, and scans switch to estimates where they pay", {
  set.seed(231)
  V <- 0.3 + diag(0.7, 4)
  u <- c(4.5, 4, 4.8, 4.2)
  control <- importance_sampling(pilot = 2000, draws = 10000, switch_after = 1000)
  set.seed(232)
  single <- adaptive_test_summary(u, V, powers = c(1, 2, Inf), tails = control, stopping = "none")
  set.seed(232)
  direct <- Tovl:::tail_pvalues(u, V, c(1, 2, Inf), control)
  expect_identical(unname(single$p.value), unname(direct$p.value))
  expect_identical(single$se.adaptive, direct$se.adaptive)
  expect_match(single$settings$counting, "importance sampling estimate")
  # In a scan a set still going after the switch is estimated; a null set
  # stops after its first round.
  scan <- adaptive_test_summary(list(null = c(0.2, -0.5, 0.1, 0.3), planted = u), V,
                                powers = c(1, 2, Inf), tails = control, n_null = 1e6)
  expect_identical(scan$null$settings$counting, Tovl:::rank_rule)
  expect_false(is.null(scan$planted$se.adaptive))
  expect_lt(scan$planted$p.adaptive, 1e-4)
  expect_identical(scan$planted$settings$n_null, 1000L)
  table <- as.data.frame(scan)
  expect_identical(table$estimated, c(FALSE, TRUE))
  expect_identical(table$p_adaptive_se[2], scan$planted$se.adaptive)
})
