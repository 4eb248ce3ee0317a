# Rounds too large to hold are streamed: the p-values equal those of the
# same draws held in memory, for every route, with early stopping too, and
# the generator ends where the draws end.

test_that("a streamed test equals the test of the same draws held in memory", {
  set.seed(221)
  n <- 60
  G <- matrix(rbinom(n * 4, 2, 0.2), n, 4)
  y <- rnorm(n) + 0.4 * G[, 1]
  U <- c(1.5, -0.4, 2.2)
  V <- 0.3 + diag(0.7, 3)
  cases <- list(
    permutation = function() adaptive_test(y, G, n_null = 3000, weights = NULL),
    simulation = function() adaptive_test(y, G, method = "simulation", n_null = 3000),
    summary = function() adaptive_test_summary(U, V, n_null = 3000),
    stopped = function() adaptive_test_summary(list(a = U, b = 3 * U), V, n_null = 30000),
    discrete = function() adaptive_test(rbinom(n, 1, 0.3), G[, 1:2], family = "binomial",
                                        n_null = 3000, powers = c(1, 2))
  )
  small <- function(f) {
    previous <- options(Tovl.stream_rows = 500, Tovl.stream_block = 700)
    on.exit(options(previous))
    f()
  }
  for (name in names(cases)) {
    set.seed(222)
    held <- cases[[name]]()
    after_held <- .Random.seed
    set.seed(222)
    streamed <- small(cases[[name]])
    expect_identical(.Random.seed, after_held, info = name)
    strip <- function(x) {
      if (inherits(x, "tovl_scan")) return(lapply(unclass(x), strip))
      x[c("null", "null_minp")] <- NULL
      attr(x, "as_extreme") <- NULL
      unclass(x)
    }
    expect_identical(strip(streamed), strip(held), info = name)
  }
})
