# Long deterministic runs: a second run from the same seed repeats the first
# bit for bit, and the memory a call takes stays within its scratch.

twice_from_seed <- function(run) {
  set.seed(2027)
  first <- run()
  set.seed(2027)
  list(first = first, second = run())
}

test_that("a million permutations repeat exactly within their scratch", {
  set.seed(1)
  x <- matrix(rnorm(30), 10, 3)
  y <- rnorm(10)
  powers <- c(1, 2, 0)
  run <- function() call_get_pvs(x, c(0.5, 2, 1), powers, y, 1e6L, 10L)
  set.seed(2027)
  first <- run()
  # The peak of the second call alone: the first call's scratch is R's
  # garbage until a collection, which a large heap can put off past it.
  set.seed(2027)
  peak <- peak_mb_of(second <- run())
  expect_identical(first, second)
  # Scratch: two B x K tables and the B minima, 56 MB; allow as much again.
  expect_lt(peak, 2 * 8 * (2 * 1e6 * 3 + 1e6) / 2^20)
})

test_that("a hundred thousand simulations repeat exactly within their tables", {
  runs <- list(
    sim = function() .Call("Tovl_calcT0sim", diag(3) + 0.5, matrix(c(0, 1, 2)),
                           1e5L, PACKAGE = "Tovl"),
    perm = function() .Call("Tovl_calcT0", matrix(1, 2, 8), matrix(rnorm(16), 8),
                            matrix(c(0, 2)), 1e5L, PACKAGE = "Tovl"),
    groups = function() .Call("Tovl_calcT0simM2", diag(2) + 0.3,
                              matrix(1:6 / 6, 3), matrix(c(0, 2)),
                              matrix(c(1, 2)), 1e5L, 0L,
                              matrix(c(1, 2, 3, 4), 1), PACKAGE = "Tovl")
  )
  for (run in runs) {
    peak <- peak_mb_of(out <- twice_from_seed(run))
    expect_identical(out$first, out$second)
    # The largest table is 1e5 x 4 doubles (3 MB); allow a generous margin.
    expect_lt(peak, 40)
  }
})
