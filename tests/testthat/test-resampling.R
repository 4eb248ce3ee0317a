# shuffle_null() and bootstrap_null(): the same bits and generator state as
# an independent R computation, and refusals before anything is drawn.

set.seed(11)
cases <- list(
  # features, subjects, draws, powers
  list(m = 3, subjects = 20, n = 19, powers = c(1, 2, 3, Inf)),
  list(m = 1, subjects = 9, n = 8, powers = c(Inf, 4)),
  list(m = 7, subjects = 1, n = 3, powers = 2),
  list(m = 2, subjects = 5, n = 0, powers = c(1, Inf)),
  list(m = 5, subjects = 33, n = 1, powers = c(5, 1)),
  # Several panels of draws, subjects past one step of the product, and
  # features past one tile of rows.
  list(m = 13, subjects = 300, n = 70, powers = c(1, Inf))
)

test_that("shuffle_null matches the engines' shuffle and subject-order sums", {
  for (case in cases) {
    left <- random_matrix(case$m, case$subjects)
    r <- rnorm(case$subjects)
    r[1] <- -0  # the shuffle carries the sign of zero
    args <- list(left, r, case$powers, case$n)
    got <- expect_matches_reference(shuffle_null, ref_shuffle_null, args,
                                    draws = function(...) runif(case$n * case$subjects))
    expect_identical(dim(got), c(as.integer(case$n), length(case$powers)))
  }
})

test_that("bootstrap_null matches runif(n) < mu, draw after draw", {
  for (case in cases) {
    left <- random_matrix(case$m, case$subjects)
    mu <- runif(case$subjects, 0.01, 0.5)
    mu[1] <- 0  # never a case
    if (case$subjects > 2) mu[2] <- 1  # always one
    args <- list(left, mu, case$powers, case$n)
    expect_matches_reference(bootstrap_null, ref_bootstrap_null, args,
                             draws = function(...) runif(case$n * case$subjects))
  }
})

test_that("a family's weightings are scored from the same shuffle or trait", {
  tovl <- asNamespace("Tovl")
  for (case in cases[c(1, 2, 5)]) {
    left <- random_matrix(case$m, case$subjects)
    scales <- cbind(1, runif(case$m, 0.5, 3), 0)
    r <- rnorm(case$subjects)
    mu <- runif(case$subjects, 0.01, 0.5)
    draws <- function(...) runif(case$n * case$subjects)
    got <- expect_matches_reference(
      function(...) tovl$resampled_null("Tovl_shuffle_null", left, r, case$powers, case$n, scales),
      function(...) ref_shuffle_null(left, r, case$powers, case$n, scales), list(), draws = draws)
    # A scale of 1 keeps the bits of the single weighting.
    set.seed(42)
    expect_bitwise(got[, seq_along(case$powers), drop = FALSE],
                   unname(shuffle_null(left, r, case$powers, case$n)))
    expect_matches_reference(
      function(...) tovl$resampled_null("Tovl_bootstrap_null", left, mu, case$powers, case$n,
                                        scales),
      function(...) ref_bootstrap_null(left, mu, case$powers, case$n, scales), list(),
      draws = draws)
  }
})

test_that("each slice of left gets every weighting's statistics of the same draw", {
  tovl <- asNamespace("Tovl")
  slices <- c(2, 1, 4)
  left <- random_matrix(sum(slices), 40)
  scales <- cbind(1, runif(sum(slices), 0.5, 3))
  r <- rnorm(40)
  mu <- runif(40, 0.05, 0.6)
  powers <- c(1, 2, Inf)
  rows <- split(seq_len(sum(slices)), rep(seq_along(slices), slices))
  for (route in list(list("Tovl_shuffle_null", r, ref_shuffle_null),
                     list("Tovl_bootstrap_null", mu, ref_bootstrap_null))) {
    set.seed(5)
    got <- tovl$resampled_null(route[[1]], left, route[[2]], powers, 45, scales, slices)
    after <- .Random.seed
    # Each slice's columns are those of a call on its rows alone, from the
    # same state, and the generator advances as for one call.
    alone <- lapply(rows, function(i) {
      set.seed(5)
      route[[3]](left[i, , drop = FALSE], route[[2]], powers, 45, scales[i, , drop = FALSE])
    })
    expect_bitwise(got, do.call(cbind, alone))
    expect_identical(after, .Random.seed)
  }
})

test_that("the bootstrap keeps each subject's variance, shuffling does not", {
  # Scores of one feature: the bootstrap's null variance is sum(g^2 mu (1 -
  # mu)), shuffling mixes the subjects' variances.
  set.seed(4)
  n_sub <- 400
  x <- rnorm(n_sub)
  mu <- plogis(-2 + 1.5 * x)
  g <- x  # a feature that goes with the covariate
  w <- mu * (1 - mu)
  t0 <- bootstrap_null(matrix(g, 1), mu, 1, 20000)
  expect_equal(var(t0[, 1]) / sum(g^2 * w), 1, tolerance = 0.05)
  r <- rbinom(n_sub, 1, mu) - mu
  s0 <- shuffle_null(matrix(g, 1), r, 1, 20000)
  expect_equal(var(s0[, 1]) / (sum((g - mean(g))^2) * var(r)), 1, tolerance = 0.05)
})

test_that("the wrappers refuse bad arguments before drawing", {
  left <- matrix(1, 2, 4)
  refusals <- list(
    list(quote(shuffle_null(left, 1:3, 1, 5)), "residuals must have length 4 (ncol(left))"),
    list(quote(shuffle_null(left, c(1, NA, 2, 3), 1, 5)),
         "residuals must contain only finite values"),
    list(quote(shuffle_null(1:4, 1:4, 1, 5)), "left must be a numeric matrix"),
    list(quote(shuffle_null(left[0, ], 1:4, 1, 5)), "left must have at least 1 row(s)"),
    list(quote(shuffle_null(left, 1:4, 0, 5)),
         "powers must be positive whole numbers or Inf (the maximum)"),
    list(quote(shuffle_null(left, 1:4, 1, -1)), "n must not be negative"),
    list(quote(shuffle_null(left, 1:4, 1, 2.5)), "n must be a whole number"),
    list(quote(bootstrap_null(left, c(0.1, 0.2, 1.5, 0), 1, 5)), "mu must lie in [0, 1]"),
    list(quote(bootstrap_null(left, c(0.1, 0.2), 1, 5)), "mu must have length 4 (ncol(left))"),
    list(quote(bootstrap_null(left, rep(0.5, 4), 1, 3e9)), "n must not exceed 2147483647")
  )
  set.seed(2)
  before <- .Random.seed
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  expect_identical(.Random.seed, before)
})

test_that("the entry points refuse what the wrappers would, as R errors", {
  left <- matrix(1, 2, 4)
  one <- matrix(1, 2, 1)  # the scales of one weighting
  shuffle <- function(...) .Call("Tovl_shuffle_null", ..., PACKAGE = "Tovl")
  bootstrap <- function(...) .Call("Tovl_bootstrap_null", ..., PACKAGE = "Tovl")
  calls <- list(
    list(quote(shuffle(left, matrix(1, 3), matrix(1), 5L, one, matrix(2))),
         "left has 4 columns but residuals has 3 subjects"),
    list(quote(shuffle(left, matrix(1, 4, 2), matrix(1), 5L, one, matrix(2))),
         "residuals must be a single column"),
    list(quote(shuffle(left[0, ], matrix(1, 4), matrix(1), 5L, one, matrix(2))),
         "left must have at least one row"),
    list(quote(shuffle(left, matrix(1, 4), matrix(1, 2, 2), 5L, one, matrix(2))),
         "powers must be a single column"),
    list(quote(shuffle(left, matrix(1, 4), matrix(1), 5L, matrix(1, 3), matrix(2))),
         "scales must be finite, one row per score and a column per weighting"),
    list(quote(shuffle(left, matrix(1, 4), matrix(1), 5L, one, matrix(c(1, 2)))),
         "slices must add up to the rows of left"),
    list(quote(bootstrap(left, matrix(0.5, 4), matrix(1), 5L, one, matrix(c(2, 0)))),
         "slices must be positive whole row counts"),
    list(quote(bootstrap(left, matrix(0.5, 4), matrix(1), 5L, one, matrix(1.5))),
         "slices must be positive whole row counts"),
    list(quote(bootstrap(left, matrix(1, 4), matrix(1), -2L, one, matrix(2))),
         "n must not be negative"),
    list(quote(bootstrap(left, matrix(c(0.5, NaN, 0.5, 0.5)), matrix(1), 5L, one, matrix(2))),
         "mu must lie in [0, 1]"),
    list(quote(bootstrap(left, 1:4, matrix(1), 5L, one, matrix(2))), "not a matrix")
  )
  set.seed(2)
  before <- .Random.seed
  for (case in calls) {
    failure <- failure_of(eval(case[[1]]))
    expect_identical(conditionMessage(failure$condition), case[[2]], info = deparse(case[[1]]))
    expect_s3_class(failure$condition, "error")
  }
  expect_identical(.Random.seed, before)
})
