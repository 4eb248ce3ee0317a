# Simulated null statistics for several groups: list(Pvs, minp) from
# left %*% Z %*% right, inner codes per group and outer codes over groups.

calc_t0_sim_m2 <- function(left, right, inner, outer, n_sim, abs_flag, t_obs) {
  .Call("Tovl_calcT0simM2", left, right, inner, outer, n_sim, abs_flag, t_obs,
        PACKAGE = "Tovl")
}

test_that("Pvs and minp equal the pairwise reference bit for bit", {
  cases <- list(
    # groups, draws, scores, inner codes, outer codes, abs_flag
    list(3, 2, 4, c(0, 1, 2), c(1, 2), 0),  # left * normals first, even fill
    list(3, 5, 2, c(0, 3), c(1, 0.5), 1),   # normals * right first, odd fill
    list(2, 2, 2, c(0, NaN, -1), c(2, 0), 2),  # Armadillo's own 2x2 products
    list(1, 3, 3, c(0.5, 2), c(1, 3), 0),   # one group, fractional code
    list(4, 3, 1, c(1, 0), c(1, -1, 2), 1), # one score per group
    list(5, 1, 6, c(2, 0), c(0.5, 1), 0),   # one draw per group
    list(6, 7, 5, c(0, 1, 3), c(1, 2), 0)   # both products through BLAS
  )
  n_sim <- 15L
  for (n in seq_along(cases)) {
    case <- cases[[n]]
    args <- list(random_matrix(case[[1]], case[[1]], n),
                 random_matrix(case[[2]], case[[3]], 10 + n),
                 matrix(case[[4]]), matrix(case[[5]]), n_sim, case[[6]])
    # Observed statistics equal to simulated ones: a tie does not count, so
    # a statistic off by one unit in the last place changes "Pvs".
    set.seed(100 + n)
    t0 <- do.call(ref_t0, args)
    taken <- cbind((seq_len(ncol(t0)) - 1) %% n_sim + 1, seq_len(ncol(t0)))
    t_obs <- matrix(t0[taken], 1)
    set.seed(100 + n)
    got <- do.call(calc_t0_sim_m2, c(args, list(t_obs)))
    expect_bitwise(got, ref_pvalues(t0, t_obs))
    expect_identical(.Random.seed, state_after(100 + n, do.call(ref_t0, args)))
  }
})

test_that("ties, infinities and NaN among the statistics count as pairs do", {
  # Tiny scores under inner code -2001 give +-Inf or +-0 per score, so group
  # sums meet Inf - Inf; the outer code 0 ties every simulation at 2.
  left <- random_matrix(2, 2, 7) / 2
  right <- random_matrix(3, 2, 8)
  inner <- matrix(c(-2001, 0, NaN))
  outer <- matrix(c(1, 0))
  t_obs <- matrix(c(Inf, 2, NaN, 1.5, 0, -2), 1)
  got <- expect_matches_reference(
    calc_t0_sim_m2, ref_calc_t0_sim_m2,
    list(left, right, inner, outer, 40L, 0L, t_obs), seed = 3)
  # Nothing exceeds Inf, an observed NaN or a tie; NaN statistics never count.
  expect_bitwise(got$Pvs, matrix(c(0, 0, 0, 1, 0, 0), 1))
})

test_that("the sort-based count equals the pairwise count", {
  skip_if_not(dir.exists(test_path("..", "..", "src", "generators")),
              "no source tree beside the tests")
  set.seed(12)
  samples <- list(
    c(0, -0, 0, 1, -1, 1, Inf, -Inf, NaN, NA, -0, 2, -2),
    c(NaN, NaN),
    c(-0, 0),
    numeric(),
    round(rnorm(500), 1),
    rnorm(300),
    c(rnorm(50), rep(c(Inf, -Inf, NaN, 0, -0), 10))
  )
  for (v in samples) expect_identical(larger_counts(v), pairwise_larger(v))
})

test_that("only column 0 of the codes and row 0 of t_obs are read", {
  left <- random_matrix(3, 3, 1)
  right <- random_matrix(2, 3, 2)
  inner <- cbind(c(0, 2), 7, -1)
  outer <- cbind(c(1, 3, 0), 9)
  t_obs <- rbind(c(1, 4, 3, 2, 20, 3), 99, -99)
  t_obs <- cbind(t_obs, 5)
  got <- expect_matches_reference(
    calc_t0_sim_m2, ref_calc_t0_sim_m2,
    list(left, right, inner, outer, 12L, 0L, t_obs))
  set.seed(42)
  narrow <- calc_t0_sim_m2(left, right, inner[, 1, drop = FALSE],
                           outer[, 1, drop = FALSE], 12L, 0L,
                           t_obs[1, 1:6, drop = FALSE])
  expect_identical(got, narrow)
})

test_that("observed statistics are compared by magnitude, strictly", {
  left <- random_matrix(2, 2, 4)
  right <- random_matrix(2, 2, 5)
  t_obs <- matrix(c(2, -2, 1.9), 1)
  set.seed(6)
  got <- calc_t0_sim_m2(left, right, matrix(1), matrix(c(0, 0, 0)), 9L, 0L,
                        t_obs)
  # Outer code 0 makes every statistic n_groups = 2.
  expect_identical(got$Pvs, matrix(c(0, 0, 1), 1))
})

test_that("no groups: nothing is drawn and every statistic is zero", {
  t_obs <- matrix(c(0, -0, 1, 0.5), 1)
  expect_matches_reference(
    calc_t0_sim_m2, ref_calc_t0_sim_m2,
    list(matrix(0, 0, 0), matrix(1, 3, 2), matrix(c(0, 2)), matrix(c(1, -1)),
         5L, 1L, t_obs))
  set.seed(1)
  before <- .Random.seed
  got <- calc_t0_sim_m2(matrix(0, 0, 0), matrix(1, 3, 2), matrix(c(0, 2)),
                        matrix(c(1, -1)), 5L, 1L, t_obs)
  expect_identical(got, list(Pvs = matrix(0, 1, 4), minp = 0L))
  expect_identical(.Random.seed, before)
})

test_that("n_sim = 0 draws nothing, gives NaN p-values and reads no t_obs", {
  set.seed(9)
  before <- .Random.seed
  got <- calc_t0_sim_m2(diag(2), diag(2), matrix(c(0, 1)), matrix(1), 0L, 0L,
                        matrix(0, 0, 0))
  expect_bitwise(got, list(Pvs = matrix(0 / 0, 1, 2), minp = 0L))
  expect_identical(.Random.seed, before)
})

bounds <- "Mat::operator(): index out of bounds"

test_that("each failure has its message and consumes the draws made before", {
  left <- random_matrix(2, 2, 1)
  right <- random_matrix(3, 2, 2)
  codes <- matrix(c(1, 2))
  obs <- matrix(1, 1, 4)
  fills <- function(n_sim, n) function() for (i in seq_len(n_sim)) ref_normal_fill(n)
  cases <- list(
    # left, right, inner, outer, n_sim, t_obs, message, draws before it
    list(left, right, matrix(1, 70000), codes[1, , drop = FALSE], 70000L, obs,
         too_large, function() NULL),
    list(matrix(1, 2, 3), random_matrix(2, 4, 3), codes, codes, 3L, obs,
         "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x2",
         fills(1, 4)),
    list(matrix(1, 2, 3), random_matrix(3, 1, 3), codes, codes, 3L, obs,
         "matrix multiplication: incompatible matrix dimensions: 2x3 and 2x1",
         fills(1, 6)),
    list(left, right, matrix(0, 2, 0), codes, 3L, obs, bounds, fills(1, 6)),
    list(left, right, codes, matrix(0, 2, 0), 3L, obs, bounds, fills(1, 6)),
    list(left, matrix(0, 3, 0), matrix(c(1, 0)), codes, 3L, obs,
         "max(): object has no elements", fills(1, 6)),
    list(left, right, matrix(0, 0, 1), codes, 3L, obs,
         "Mat::min(): object has no elements", fills(3, 6)),
    list(left, right, codes, matrix(0, 0, 1), 3L, obs,
         "Mat::min(): object has no elements", fills(3, 6)),
    list(left, right, codes, matrix(0, 0, 1), 0L, obs,
         "Mat::min(): object has no elements", function() NULL),
    list(left, right, codes, codes, 3L, matrix(1, 1, 3), bounds, fills(3, 6)),
    list(left, right, codes, codes, 3L, matrix(1, 0, 4), bounds, fills(3, 6))
  )
  for (case in cases) {
    failure <- NULL
    after_call <- state_after(6, failure <- failure_of(calc_t0_sim_m2(
      case[[1]], case[[2]], case[[3]], case[[4]], case[[5]], 0L, case[[6]])))
    expect_failure(failure, case[[7]], "std::logic_error", printed = TRUE)
    expect_identical(after_call, state_after(6, case[[8]]()))
  }
})
