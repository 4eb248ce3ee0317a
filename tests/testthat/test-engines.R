# Permutation p-value engines: get_pv, get_pvs and get_pvs2 through .C,
# against the independent R computation of helper-engines.R.

expect_pv_matches <- function(x, t_obs, y, n_perm, seed = 7, ...) {
  expect_same_from_seed(function() call_get_pv(x, t_obs, y, n_perm, ...),
                        function() ref_get_pv(x, t_obs, y, n_perm, ...), seed)
}

expect_pvs_matches <- function(case, seed = 7) {
  args <- case[setdiff(names(case), "name")]
  expect_same_from_seed(function() do.call(call_get_pvs, args),
                        function() do.call(ref_get_pvs, args), seed,
                        info = case$name)
}

set.seed(1)
x6 <- matrix(rnorm(24), 6, 4)
y6 <- rnorm(6)
codes <- c(0, -0, 1, 2, 3, -1, 0.5, NaN)
x_int <- matrix(c(1, 0, -1, 2, 1, 1, 0, -1, 1, 1, 2, 0), 6, 2)
y_int <- c(1, -1, 2, 0, 1, -2)
# The statistics of the unshuffled y, as an observed value would be formed.
observed <- function(x, powers, y, divisors = NULL) {
  ref_perm_stat(x, powers, y, 1, 0, divisors)$stat[1, ]
}
t6 <- observed(x6, codes, y6)
non_finite <- cbind(x6[, 1], c(1, Inf, 0, 0, 0, 0), c(0, 0, NaN, 0, 0, 0),
                    x6[, 4])

pvs_cases <- list(
  list(name = "all codes", x = x6, t_obs = t6, powers = codes, y = y6,
       n_perm = 30, n_shuffle = 6),
  list(name = "NaN, -0 and negated observed values", x = x6,
       t_obs = c(NaN, -0, -t6[3:8]), powers = codes, y = y6, n_perm = 30,
       n_shuffle = 6),
  list(name = "odd and fractional codes", x = x6, t_obs = c(0.3, -2, 1),
       powers = c(5, -2.5, 1.5), y = y6, n_perm = 20, n_shuffle = 6),
  list(name = "a < n", x = x6, t_obs = t6, powers = codes, y = y6,
       n_perm = 25, n_shuffle = 3),
  list(name = "a = 0", x = x6, t_obs = t6, powers = codes, y = y6,
       n_perm = 5, n_shuffle = 0),
  list(name = "negative a", x = x6, t_obs = t6, powers = codes, y = y6,
       n_perm = 5, n_shuffle = -3),
  list(name = "m = 0", x = matrix(0, 6, 0), t_obs = c(1, -0, 1, NaN),
       powers = c(0, -0, 2, NaN), y = y6, n_perm = 10, n_shuffle = 6),
  list(name = "n = 0 with a > 0", x = matrix(0, 0, 3), t_obs = c(0, 1),
       powers = c(0, 2), y = c(3, 1, 2, 5), n_perm = 4, n_shuffle = 4),
  list(name = "negative n", x = x6, t_obs = c(0, 1), powers = c(0, 2),
       y = y6, n_perm = 4, n_shuffle = 6, n_rows = -1),
  list(name = "B = 0", x = x6, t_obs = t6, powers = codes, y = y6,
       n_perm = 0, n_shuffle = 6),
  list(name = "K = 1", x = x6, t_obs = t6[4], powers = 2, y = y6,
       n_perm = 40, n_shuffle = 6),
  list(name = "ties", x = x_int, t_obs = observed(x_int, c(0, 1, 2, 3), y_int),
       powers = c(0, 1, 2, 3), y = y_int, n_perm = 40, n_shuffle = 6),
  list(name = "infinite and NaN scores", x = non_finite, t_obs = c(1, 2, 3, 1),
       powers = c(0, 2, 3, -1), y = y6, n_perm = 20, n_shuffle = 6)
)

test_that("get_pvs gives the reference out and y, bit for bit", {
  for (case in pvs_cases) expect_pvs_matches(case)
})

test_that("get_pvs2 divides each score and leaves t_obs undivided", {
  divisors <- c(0.5, -2, 3, 1.5)
  for (case in pvs_cases[c(1, 2, 4, 9, 12)]) {
    if (ncol(case$x) == 4) case$divisors <- divisors
    else case$divisors <- divisors[seq_len(ncol(case$x))]
    expect_pvs_matches(case)
  }
  zero_col <- cbind(0, x6[, 2:4])
  expect_pvs_matches(list(name = "zero divisors", x = zero_col,
                          t_obs = c(1, 2, NaN, 4), powers = c(0, 2, 3, 1),
                          y = y6, n_perm = 20, n_shuffle = 6,
                          divisors = c(0, 0, 1, -0)))
})

test_that("get_pv gives the reference out and y, bit for bit", {
  t_sum <- seq_sum(engine_scores(x6, y6, 6, 4))
  t_tie <- seq_sum(engine_scores(x_int, y_int, 6, 2))
  expect_pv_matches(x6, t_sum, y6, 30)
  expect_pv_matches(x6, -t_sum, y6, 30)
  expect_pv_matches(x6, NaN, y6, 10)
  expect_pv_matches(x_int, t_tie, y_int, 40)
  expect_pv_matches(x6, t_sum, y6, 0)
  for (t in c(0, -0, 1)) expect_pv_matches(matrix(0, 6, 0), t, y6, 10)
  expect_pv_matches(matrix(0, 0, 2), 0, numeric(0), 3)
  expect_pv_matches(x6, 0, y6, 3, n_rows = -2)
  expect_pv_matches(non_finite, 1, y6, 10)
})

# With a = 0 every permutation has the statistics of y as given, so an
# observed value equal to the reference statistic must give 1 and the next
# double above it 0: this pins each statistic to the last bit.
test_that("the statistics agree with the reference to the last bit", {
  # Positive scores keep every fractional power finite.
  all_codes <- c(0, 1, 2, 3, -1, 0.5, 5, -2.5, 1.5)
  x_pos <- abs(x6)
  y_pos <- abs(y6)
  for (divisors in list(NULL, c(0.3, 2, 3, 1.7))) {
    s <- abs(observed(x_pos, all_codes, y_pos, divisors))
    expect_true(all(is.finite(s)))
    got <- call_get_pvs(x_pos, s, all_codes, y_pos, 2, 0, divisors)$out
    expect_identical(got, rep(1, 10))
    above <- vapply(s, next_up, 0)
    got <- call_get_pvs(x_pos, above, all_codes, y_pos, 2, 0, divisors)$out
    expect_identical(got, c(rep(0, 9), 1 / 3))
  }
  # get_pv cannot keep y still; with one row the shuffle changes nothing.
  x_row <- matrix(c(0.1, 0.7, -0.3), 1, 3)
  s <- abs(seq_sum(engine_scores(x_row, 0.9, 1, 3)))
  expect_identical(call_get_pv(x_row, s, 0.9, 2)$out, c(s, 1))
  expect_identical(call_get_pv(x_row, next_up(s), 0.9, 2)$out, c(next_up(s), 0))
})

test_that("edge values: B = 0, NaN observed, m = 0", {
  set.seed(3)
  before <- .Random.seed
  got <- call_get_pvs(x6, t6, codes, y6, 0, 6)
  expect_identical(got$out, c(rep(NaN, 8), 1))
  expect_identical(got$y, y6)
  expect_identical(call_get_pv(x6, 1, y6, 0), list(out = c(1, NaN), y = y6))
  expect_identical(.Random.seed, before)
  got <- call_get_pvs(x6, c(NaN, 1), c(0, 2), y6, 9, 6)
  expect_identical(got$out[c(1, 3)], c(0, 1 / 10))
  expect_identical(call_get_pv(matrix(0, 6, 0), -0, y6, 4)$out, c(-0, 1))
  expect_identical(call_get_pv(matrix(0, 6, 0), 2, y6, 4)$out, c(2, 0))
})

test_that("no power codes: the shuffles run and out[0] = 1 only", {
  for (n_perm in c(0, 6)) {
    set.seed(5)
    got <- call_get_pvs(x6, numeric(0), numeric(0), y6, n_perm, 6,
                        out = c(7, 8))
    expect_identical(got$out, c(1, 8))
    expect_identical(.Random.seed, state_after(5, runif(n_perm * 6)))
    set.seed(5)
    expect_identical(got$y, ref_perm_stat(x6, numeric(0), y6, n_perm, 6)$y)
  }
})

test_that("each call draws B * a values, or B * n, and saves the state", {
  y9 <- c(y6, 4, 5, 6)
  set.seed(11)
  call_get_pvs(x6, t6, codes, y9, 13, 9)
  expect_identical(.Random.seed, state_after(11, runif(13 * 9)))
  set.seed(11)
  call_get_pv(x6, 0, y6, 13)
  expect_identical(.Random.seed, state_after(11, runif(13 * 6)))
})

test_that("two calls in a row continue the generator's stream", {
  set.seed(21)
  first <- call_get_pvs(x6, t6, codes, y6, 8, 6)
  second <- call_get_pvs(x6, t6, codes, first$y, 8, 6, divisors = 1:4)
  third <- call_get_pv(x6, 1, second$y, 8)
  after_calls <- .Random.seed
  set.seed(21)
  expect_bitwise(first, ref_get_pvs(x6, t6, codes, y6, 8, 6))
  expect_bitwise(second, ref_get_pvs(x6, t6, codes, first$y, 8, 6, 1:4))
  expect_bitwise(third, ref_get_pv(x6, 1, second$y, 8))
  expect_identical(after_calls, .Random.seed)
})

test_that("a fresh process without a seed shuffles at random", {
  # y sorted along the columns of x gives the most extreme statistic, so random
  # shuffles give p-values near 0, and only unshuffled copies give all 1.
  lib <- dirname(find.package("Tovl"))
  code <- sprintf(paste(
    ".libPaths(c('%s', .libPaths())); library(Tovl);",
    "x <- matrix(seq(-1, 2, length.out = 40), 20, 2); y <- sort(sin(1:20));",
    "t <- sum(crossprod(x, y)^2);",
    "r <- .C('R_get_pvs', x, t, 2, y, 1L, 20L, 2L, 50L, 20L, out = double(2),",
    "PACKAGE = 'Tovl');",
    "cat('out:', r$out, '\\nseed saved:', exists('.Random.seed'), '\\n')"),
    lib)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2(rscript, c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE)
  values <- as.numeric(strsplit(sub("^out: ", "", grep("^out:", out, value = TRUE)),
                                " ")[[1]])
  expect_length(values, 2)
  expect_false(all(values == 1))
  expect_true("seed saved: TRUE " %in% out)
})

# Permutation statistics are never -0 (each sum and maximum starts at +0),
# so the signed zero enters through the observed values only.
test_that("the count among the other permutations equals the pairwise one", {
  # Scores are y[1] and y[2]: sums of two 1025st powers give +-Inf, NaN
  # (Inf - Inf) and exact ties, the maximum ties, 0.5 makes NaN of negatives.
  x_pick <- cbind(c(1, 0, 0, 0, 0, 0), c(0, 1, 0, 0, 0, 0))
  y_pick <- c(-2, 2, 0, 0.5, -0.5, 1)
  set.seed(2)
  x_rand <- matrix(rnorm(24), 8, 3)
  y_rand <- rnorm(8)
  datasets <- list(list(x = x_pick, y = y_pick, powers = c(1025, 0, 0.5), n_perm = 60),
                   list(x = x_rand, y = y_rand, powers = c(0, 2, 3), n_perm = 150))
  for (d in datasets) {
    n_pow <- length(d$powers)
    set.seed(31)
    stat <- ref_perm_stat(d$x, d$powers, d$y, d$n_perm, nrow(d$x))$stat
    perm_pval <- pairwise_perm_pval(stat)
    if (identical(d$powers[1], 1025)) {
      expect_true(all(c(Inf, -Inf, NaN) %in% stat[, 1]))
      expect_true(anyDuplicated(stat[, 2]) > 0)
    }
    for (k in seq_len(n_pow)) {
      # Every threshold at which the p-value of the minimum can change.
      magnitudes <- sort(unique(abs(stat[, k])))
      thresholds <- c(magnitudes, -magnitudes, magnitudes * 1.5, -0, Inf, NaN)
      for (t in thresholds) {
        t_obs <- replace(numeric(n_pow), k, t)
        set.seed(31)
        got <- call_get_pvs(d$x, t_obs, d$powers, d$y, d$n_perm, nrow(d$x))$out
        expect_bitwise(got, engine_pvalues(stat, t_obs, perm_pval))
        set.seed(31)
        alone <- call_get_pvs(d$x, t, d$powers[k], d$y, d$n_perm, nrow(d$x))$out
        expect_bitwise(alone, engine_pvalues(stat[, k, drop = FALSE], t,
                                          perm_pval[, k, drop = FALSE]))
      }
    }
  }
})

test_that("negative counts reach R's allocator and fail there", {
  too_much <- "cannot allocate memory block of size 134217728 Tb"
  calls <- list(
    function() call_get_pv(x6, 1, y6, -1),
    function() call_get_pv(x6, 1, y6, 3, n_cols = -1),
    function() call_get_pvs(x6, t6, codes, y6, -1, 6),
    function() call_get_pvs(x6, t6, codes, y6, 3, 6, n_pow = -1),
    function() call_get_pvs(x6, t6, codes, y6, 3, 6, n_cols = -1,
                            divisors = 1:4)
  )
  for (f in calls) {
    set.seed(4)
    before <- .Random.seed
    expect_error(f(), too_much, fixed = TRUE)
    expect_identical(.Random.seed, before)
  }
})

test_that("B * K past 32 bits is sized in 64 bits", {
  # 3e8 permutations of 8 codes: 2.4e9 entries, 17.9 Gb per table.
  out <- failure_in_limited_process(paste(
    ".C('R_get_pvs', 1, double(8), double(8), 1, 8L, 1L, 1L, 300000000L, 1L,",
    "out = double(9), PACKAGE = 'Tovl')"))
  expect_true("message: cannot allocate vector of size 17.9 Gb " %in% out)
})
