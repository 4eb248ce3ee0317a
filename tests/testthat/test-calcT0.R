# Permutation null statistics: T0 = power-sum statistics of left %*% y with
# the rows of y reordered by the row shuffle.

calc_t0 <- function(left, y, powers, n_perm) {
  .Call("Tovl_calcT0", left, y, powers, n_perm, PACKAGE = "Tovl")
}

# The order keys of one shuffle of an n-row matrix, drawn from R's generator.
ref_order_keys <- function(n) as.integer(runif(n, 0, 32767))

ref_row_shuffle <- function(y) {
  if (length(y) == 0) return(y)
  y[ref_order_pairs(ref_order_keys(nrow(y))), , drop = FALSE]
}

# Independent computation of list(T0) from the current generator state.
ref_calc_t0 <- function(left, y, powers, n_perm) {
  codes <- if (nrow(powers) > 0) powers[, 1] else numeric()
  t0 <- matrix(0, n_perm, length(codes))
  for (i in seq_len(n_perm)) {
    u <- ref_product(left, ref_row_shuffle(y))
    for (j in seq_along(codes)) t0[i, j] <- ref_statistic(u, codes[j])
  }
  list(T0 = t0)
}

# The uniforms that n_perm row shuffles of y consume: one per row, none when
# y has no elements.
shuffle_draws <- function(left, y, powers, n_perm) {
  n_rows <- if (length(y) > 0) nrow(y) else 0
  runif(n_perm * n_rows)
}

# Runs the library and the reference on chosen order keys.
on_keys <- function(keys, left, y, powers, n_perm) {
  # Made before the chosen keys take over R's generator.
  force(left)
  force(y)
  got <- with_order_keys(keys, calc_t0(left, y, powers, n_perm))
  expected <- with_order_keys(keys, ref_calc_t0(left, y, powers, n_perm))
  expect_bitwise(got, expected)
  expect_identical(got$drawn, length(keys))
  got$value
}

codes <- cbind(c(0, -0, 1, 2, 3, -1, 0.5, NaN), 99)

# left rows x inner, y inner x columns, and how Armadillo forms the product.
shapes <- list(
  list(1, 1, 1, "own code, one-row left"),
  list(1, 3, 3, "own code, one-row left"),
  list(1, 3, 2, "dgemv transposed"),
  list(1, 5, 5, "dgemv transposed"),
  list(3, 3, 1, "own code, one-column y"),
  list(2, 3, 1, "dgemv"),
  list(5, 5, 1, "dgemv"),
  list(2, 2, 2, "own code, square factors"),
  list(4, 4, 4, "own code, square factors"),
  list(2, 3, 3, "dgemm"),
  list(3, 3, 2, "dgemm"),
  list(5, 5, 5, "dgemm"),
  list(6, 20, 7, "dgemm")
)

test_that("T0 equals the reference bit for bit for every product shape", {
  for (s in shapes) {
    set.seed(s[[2]] * 10 + s[[3]])
    left <- random_matrix(s[[1]], s[[2]])
    y <- random_matrix(s[[2]], s[[3]])
    expect_matches_reference(calc_t0, ref_calc_t0, list(left, y, codes, 4),
                             draws = shuffle_draws)
  }
  set.seed(1)
  with_nan <- random_matrix(5, 5)
  with_nan[2, ] <- NaN
  expect_matches_reference(calc_t0, ref_calc_t0,
                           list(with_nan, random_matrix(5, 5), codes, 2),
                           draws = shuffle_draws)
})

test_that("each shape takes the product path of its summation order", {
  # -0 * y is -0 in every term; only a sum that starts from 0 loses the sign,
  # which power code -1 shows as -Inf against +Inf.
  for (s in shapes) {
    left <- matrix(-0, s[[1]], s[[2]])
    y <- matrix(seq_len(s[[2]] * s[[3]]) + 0.5, s[[2]], s[[3]])
    set.seed(7)
    t0 <- calc_t0(left, y, matrix(-1), 1L)$T0
    expected <- if (startsWith(s[[4]], "own code")) -Inf else Inf
    expect_identical(t0, matrix(expected), info = paste(s[1:3], collapse = "x"))
  }
  set.seed(7)
  expect_identical(calc_t0(matrix(-0, 2, 0), matrix(0, 0, 3), matrix(-1), 1L),
                   list(T0 = matrix(Inf)))
})

test_that("up to 16 rows, equal keys keep their row order", {
  keys <- c(5, 3, 5, 1, 3, 5, 9, 0, 3, 3, 7, 5, 1, 9, 2, 5)
  expect_identical(as.integer(ref_order_pairs(keys)), order(keys))
  set.seed(3)
  left <- random_matrix(2, 16)
  y <- random_matrix(16, 3)
  on_keys(keys, left, y, codes, n_perm = 1)
  on_keys(c(keys[1:9], keys[1:9]), left[, 1:9], y[1:9, ], codes, n_perm = 2)
})

test_that("with hundreds of rows the partitions reorder equal keys", {
  set.seed(20)
  left <- random_matrix(3, 600)
  y <- random_matrix(600, 2)
  set.seed(5)
  keys <- replicate(3, ref_order_keys(600), simplify = FALSE)
  ties <- vapply(keys, function(k) anyDuplicated(k) > 0, logical(1))
  unstable <- vapply(keys, function(k) {
    !identical(as.integer(ref_order_pairs(k)), order(k))
  }, logical(1))
  expect_true(all(ties))
  expect_true(any(unstable))
  expect_matches_reference(calc_t0, ref_calc_t0, list(left, y, codes, 3),
                           seed = 5, draws = shuffle_draws)
})

test_that("keys that exhaust the depth budget are heap-sorted", {
  keys <- budget_exhausting_keys(64, 24)
  order_found <- ref_order_pairs(keys)
  # The last 40 positions go to heap-sort, all on one tied key, so the order
  # of those rows is heap-sort's own.
  expect_identical(attr(order_found, "heap_sorted"),
                   list(c(first = 24, len = 40)))
  expect_identical(keys[order_found[25:64]], rep(64, 40))
  without_heap_sort <- ref_order_pairs(keys, budget = Inf)
  expect_false(identical(as.integer(order_found),
                         as.integer(without_heap_sort)))
  set.seed(9)
  on_keys(keys, random_matrix(3, 64), random_matrix(64, 2), codes, n_perm = 1)
})

test_that("a one-row y is never reordered but still draws", {
  set.seed(4)
  left <- random_matrix(3, 1)
  y <- random_matrix(1, 4)
  t0 <- expect_matches_reference(calc_t0, ref_calc_t0, list(left, y, codes, 3),
                                 draws = shuffle_draws)$T0
  expect_identical(t0[1, ], t0[3, ])
})

test_that("a two-row y is exchanged only when the first key is greater", {
  set.seed(6)
  left <- random_matrix(3, 2)
  y <- random_matrix(2, 3)
  t0 <- on_keys(c(9, 4, 4, 9, 6, 6), left, y, codes, n_perm = 3)$T0
  stat_of <- function(yy) {
    vapply(codes[, 1], function(g) ref_statistic(seq_product(left, yy), g), 0)
  }
  expect_bitwise(t0, rbind(stat_of(y[2:1, ]), stat_of(y), stat_of(y)))
})

test_that("a y without elements draws nothing", {
  # No rows: U is a matrix of zeros.
  expect_matches_reference(calc_t0, ref_calc_t0,
                           list(matrix(0, 2, 0), matrix(0, 0, 3),
                                matrix(c(0, 1, -1, NaN)), 2),
                           draws = shuffle_draws)
  set.seed(1)
  expect_identical(calc_t0(matrix(0, 2, 0), matrix(0, 0, 3),
                           matrix(c(0, 1, -1)), 2L)$T0,
                   matrix(c(0, 0, 0, 0, Inf, Inf), 2))
  # No columns: U has no element, so the sums are 0.
  expect_matches_reference(calc_t0, ref_calc_t0,
                           list(diag(3), matrix(0, 3, 0), matrix(c(1, -1)), 2),
                           draws = shuffle_draws)
})

test_that("no permutations or no power codes", {
  y <- matrix(1:6, 3)
  set.seed(2)
  before <- .Random.seed
  expect_identical(calc_t0(diag(3), y, codes, 0L),
                   list(T0 = matrix(0, 0, nrow(codes))))
  expect_identical(.Random.seed, before)
  t0 <- expect_matches_reference(calc_t0, ref_calc_t0,
                                 list(diag(3), y, matrix(0, 0, 1), 4),
                                 draws = shuffle_draws)$T0
  expect_identical(dim(t0), c(4L, 0L))
})

test_that("Armadillo's failures come at their moment, after the draws made", {
  cases <- list(
    # left, y, powers, n_perm, message, rows of y drawn before the failure
    list(diag(2), diag(2), matrix(1, 70000, 1), 70000L, too_large, 0),
    list(matrix(1, 3, 4), matrix(1, 5, 2), matrix(1), 3L,
         "matrix multiplication: incompatible matrix dimensions: 3x4 and 5x2",
         5),
    list(matrix(1, 70000, 1), matrix(1, 1, 70000), matrix(1), 3L, too_large,
         1),
    list(diag(3), matrix(1, 3, 2), matrix(0, 2, 0), 3L,
         "Mat::operator(): index out of bounds", 3),
    list(matrix(0, 0, 3), matrix(1, 3, 2), matrix(c(1, 0)), 3L,
         "Mat::max(): object has no elements", 3),
    list(diag(3), matrix(0, 3, 0), matrix(c(1, 0)), 3L,
         "Mat::max(): object has no elements", 0)
  )
  for (case in cases) {
    failure <- NULL
    after_call <- state_after(6, failure <- failure_of(
      calc_t0(case[[1]], case[[2]], case[[3]], case[[4]])))
    expect_failure(failure, case[[5]], "std::logic_error", printed = TRUE)
    expect_identical(after_call, state_after(6, runif(case[[6]])))
  }
})

test_that("running out of memory reaches R as std::bad_alloc", {
  # T0 of 40000 x 40000 doubles is 12.8 GB, far above the 4 GB allowed.
  expect_out_of_memory(
    ".Call('Tovl_calcT0', diag(2), diag(2), matrix(1, 40000, 1), 40000L, PACKAGE = 'Tovl')")
})
