# Simulated null statistics: T0 = power-sum statistics of factor %*% Z.

calc_t0_sim <- function(factor, powers, n_sim) {
  .Call("Tovl_calcT0sim", factor, powers, n_sim, PACKAGE = "Tovl")
}

# Independent computation of list(T0) from the current generator state.
ref_calc_t0_sim <- function(factor, powers, n_sim) {
  k <- nrow(factor)
  codes <- if (nrow(powers) > 0) powers[, 1] else numeric()
  t0 <- matrix(0, n_sim, length(codes))
  for (i in seq_len(n_sim)) {
    u <- seq_product(factor, matrix(ref_normal_fill(k)))
    for (j in seq_along(codes)) t0[i, j] <- ref_statistic(u, codes[j])
  }
  list(T0 = t0)
}

codes <- matrix(c(0, -0, 1, 2, 3, -1, 0.5, NaN))

test_that("T0 equals the reference bit for bit for every size of factor", {
  for (k in c(1, 2, 3, 5, 8)) {
    set.seed(k)
    factor <- random_matrix(k, k)
    expect_matches_reference(calc_t0_sim, ref_calc_t0_sim,
                           list(factor, codes, 7), seed = 100 + k)
  }
})

test_that("an empty factor draws nothing and sums to zero", {
  sums <- matrix(c(1, 2, -1, NaN))
  expect_matches_reference(calc_t0_sim, ref_calc_t0_sim,
                           list(matrix(0, 0, 0), sums, 3))
  set.seed(1)
  expect_identical(calc_t0_sim(matrix(0, 0, 0), sums, 3L)$T0, matrix(0, 3, 4))
})

test_that("power codes are read from the first column only", {
  factor <- diag(3) + 0.5
  wide <- cbind(c(0, 2, 1), 99, -7)
  expect_matches_reference(calc_t0_sim, ref_calc_t0_sim,
                           list(factor, wide, 4))
  set.seed(3)
  a <- calc_t0_sim(factor, wide, 4L)
  set.seed(3)
  b <- calc_t0_sim(factor, wide[, 1, drop = FALSE], 4L)
  expect_identical(a, b)
  set.seed(3)
  expect_identical(dim(calc_t0_sim(factor, t(c(2, 5, 6)), 4L)$T0), c(4L, 1L))
})

test_that("no power codes still run every draw", {
  factor <- diag(2)
  expect_matches_reference(calc_t0_sim, ref_calc_t0_sim,
                           list(factor, matrix(0, 0, 1), 5))
  set.seed(1)
  expect_identical(dim(calc_t0_sim(factor, matrix(0, 0, 1), 5L)$T0), c(5L, 0L))
})

test_that("n_sim = 0 gives an empty T0 and draws nothing", {
  set.seed(9)
  before <- .Random.seed
  got <- calc_t0_sim(diag(3), codes, 0L)
  expect_identical(got, list(T0 = matrix(0, 0, nrow(codes))))
  expect_identical(.Random.seed, before)
})

test_that("NaN scores are passed over by the maximum and spread in sums", {
  factor <- rbind(c(1, 0, 0), c(NaN, 1, 0), c(0, 0, 1))
  expect_matches_reference(calc_t0_sim, ref_calc_t0_sim,
                           list(factor, matrix(c(0, 2)), 3))
  all_nan <- matrix(NaN, 2, 2)
  set.seed(5)
  expect_identical(calc_t0_sim(all_nan, matrix(0), 2L)$T0, matrix(-Inf, 2, 1))
})

test_that("the integer argument follows R's coercion rules", {
  factor <- diag(2)
  for (case in list(list(2.9, 2L), list(TRUE, 1L), list(as.raw(3), 3L),
                    list(2 + 0i, 2L), list(factor(c("b")), 1L))) {
    set.seed(11)
    got <- calc_t0_sim(factor, matrix(1), case[[1]])
    set.seed(11)
    expect_identical(got, calc_t0_sim(factor, matrix(1), case[[2]]))
  }
})

test_that("integer and logical matrices are taken as doubles", {
  set.seed(2)
  a <- calc_t0_sim(matrix(1:4, 2), matrix(2L), 3L)
  set.seed(2)
  b <- calc_t0_sim(matrix(as.double(1:4), 2), matrix(2), 3L)
  expect_identical(a, b)
  set.seed(2)
  na <- calc_t0_sim(matrix(c(TRUE, NA, FALSE, TRUE), 2), matrix(NA_integer_), 3L)
  expect_true(all(is.na(na$T0)))
})

test_that("conversion failures carry their class and message", {
  good <- diag(2)
  cases <- list(
    list(good, 1:2, 1L, "not a matrix", "Rcpp::not_a_matrix"),
    list(data.frame(a = 1:2, b = 3:4), matrix(1), 1L, "not a matrix",
         "Rcpp::not_a_matrix"),
    list(array(1, c(2, 2, 2)), matrix(1), 1L, "not a matrix",
         "Rcpp::not_a_matrix"),
    list(good, matrix(1), NULL, "expecting a single value",
         "Rcpp::not_compatible"),
    list(good, matrix(1), integer(0), "expecting a single value",
         "Rcpp::not_compatible"),
    list(good, matrix(1), 1:2, "expecting a single value",
         "Rcpp::not_compatible"),
    list(good, matrix(1), "3", "not compatible with requested type",
         "Rcpp::not_compatible"),
    list(good, matrix(1), list(3), "not compatible with requested type",
         "Rcpp::not_compatible"),
    list(good, matrix("a"), 1L, "not compatible with requested type",
         "Rcpp::not_compatible"),
    list(structure(list(1, 2, 3, 4), dim = c(2L, 2L)), matrix(1), 1L,
         "not compatible with requested type", "Rcpp::not_compatible")
  )
  for (case in cases) {
    set.seed(4)
    before <- .Random.seed
    failure <- failure_of(calc_t0_sim(case[[1]], case[[2]], case[[3]]))
    expect_failure(failure, case[[4]], case[[5]])
    expect_identical(.Random.seed, before)
  }
})

test_that("Armadillo's failures are printed, raised and leave the draws made", {
  cases <- list(
    # factor, powers, n_sim, message, draws before the failure
    list(matrix(1, 3, 4), matrix(1), 2L,
         "matrix multiplication: incompatible matrix dimensions: 3x4 and 3x1",
         function() ref_normal_fill(3)),
    list(diag(3), matrix(0, 2, 0), 2L, "Mat::operator(): index out of bounds",
         function() ref_normal_fill(3)),
    list(matrix(0, 0, 0), matrix(c(1, 0)), 2L,
         "Mat::max(): object has no elements", function() NULL),
    list(diag(2), matrix(1, 70000, 1), 70000L, too_large, function() NULL)
  )
  for (case in cases) {
    failure <- NULL
    after_call <- state_after(6, failure <- failure_of(
      calc_t0_sim(case[[1]], case[[2]], case[[3]])))
    expect_failure(failure, case[[4]], "std::logic_error", printed = TRUE)
    expect_identical(after_call, state_after(6, case[[5]]()))
  }
})

test_that("a matrix argument past 32-bit counts fails before its data is read", {
  huge <- seq_len(65537^2)  # a compact sequence: nothing is materialised
  dim(huge) <- c(65537L, 65537L)
  failure <- failure_of(calc_t0_sim(huge, matrix(1), 1L))
  expect_failure(failure, too_large, "std::logic_error", printed = TRUE)
})

test_that("running out of memory reaches R as std::bad_alloc", {
  # T0 of 40000 x 40000 doubles is 12.8 GB, far above the 4 GB allowed.
  expect_out_of_memory(
    ".Call('Tovl_calcT0sim', diag(2), matrix(1, 40000, 1), 40000L, PACKAGE = 'Tovl')")
})

test_that("whole powers 2 to 8 are the C library's pow bit for bit", {
  # One score per draw, so column k of T0 is pow(u, k) for u in column 1.
  # The scales put x^k across the magnitudes, through underflow, the
  # smallest normal results, overflow and the special values.
  scales <- c(1e-300, 2^-120, 1e-40, 1e-3, 1, 3, 1e20, 1e38, 1e150)
  specials <- c(0, -0, Inf, -Inf, NaN, 5e-324, .Machine$double.xmin,
                .Machine$double.xmax)
  draws <- c(rep(125000L, length(scales)), rep(20L, length(specials)))
  for (s in seq_along(draws)) {
    scale <- c(scales, specials)[s]
    t0 <- calc_t0_sim(matrix(scale), matrix(1:8), draws[s])$T0
    u <- t0[, 1]
    for (k in 2:8) {
      expect_bitwise(t0[, k], (0 + c_pow(u, k)) + 0)
    }
  }
})
