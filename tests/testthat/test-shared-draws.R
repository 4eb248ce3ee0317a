# Null draws shared by the sets of a scan: each set's test is its test alone
# from its share group's stream, whatever the other sets, the plan or the
# rounds in which the sets stop.

# A small study: a null set, two sets with the same variants (which then
# get the same null statistics) and a planted one, which goes on drawing
# after the others stop.
shared_study <- function(family) {
  set.seed(71)
  n <- 80
  G <- matrix(rbinom(n * 9, 2, 0.3), n, 9, dimnames = list(NULL, sprintf("v%d", 1:9)))
  eta <- 1.2 * (G[, 7] - 0.6)
  y <- if (family == "binomial") rbinom(n, 1, plogis(-0.5 + eta)) else rnorm(n) + eta
  list(y = y, G = G, family = family,
       sets = list(a = 1:3, b = 4:6, same = 4:6, planted = 7:9))
}

test_that("each set's test is its test alone from its group's stream", {
  rule <- early_stopping(hits = 5, first_round = 40, growth = 4)
  cases <- list(
    list(method = "permutation", family = "gaussian", weights = "auto", shared = TRUE),
    list(method = "permutation", family = "gaussian", weights = "beta", shared = TRUE),
    list(method = "bootstrap", family = "binomial", weights = "auto", shared = TRUE),
    list(method = "bootstrap", family = "binomial", weights = "beta", shared = TRUE),
    list(method = "permutation", family = "gaussian", weights = "auto", shared = FALSE)
  )
  for (case in cases) {
    d <- shared_study(case$family)
    old <- options(Tovl.share_draws = case$shared)
    set.seed(72)
    scan <- suppressMessages(adaptive_test(d$y, d$G, family = d$family, method = case$method,
                                           weights = case$weights, n_null = 1000,
                                           sets = d$sets, stopping = rule, keep_null = TRUE))
    options(old)
    used <- as.data.frame(scan)$n_null
    expect_true(used[4] > used[1], info = case$method)
    for (i in seq_along(d$sets)) {
      kind <- RNGkind()
      # All four sets form one share group, drawing from the first set's stream.
      assign(".Random.seed", set_stream(72, if (case$shared) 1L else i), envir = globalenv())
      alone <- suppressMessages(adaptive_test(d$y, d$G[, d$sets[[i]]], family = d$family,
                                              method = case$method, weights = case$weights,
                                              n_null = 1000, stopping = rule))
      RNGkind(kind[1], kind[2], kind[3])
      alone$n_imputed <- 0L
      expect_bitwise(scan[[i]], alone)
    }
    if (case$shared) {
      expect_identical(scan$b$null, scan$same$null)
    } else {
      expect_false(identical(scan$b$null, scan$same$null))
    }
  }
})

test_that("shared draws give the same scan on every plan and after a resume", {
  set.seed(73)
  n <- 60
  G <- matrix(rbinom(n * 90, 2, 0.25), n, 90)
  y <- rnorm(n)
  # 30 sets of 180 values: share groups of 7 sets, the last of 2, in
  # blocks of 25 sets (one worker) or of 4 (two).
  sets <- split(1:90, rep(1:30, each = 3))
  old <- options(Tovl.block_values = 7 * 180)
  on.exit(options(old), add = TRUE)
  scan_with <- function(cores, control = scan_control()) {
    set.seed(74)
    adaptive_test(y, G, method = "permutation", n_null = 2000, sets = sets, cores = cores,
                  control = control)
  }
  one <- scan_with(1)
  expect_identical(scan_with(2), one)
  # Set 9 draws from the stream of set 8, the first of its group.
  kind <- RNGkind()
  assign(".Random.seed", set_stream(74, 8), envir = globalenv())
  alone <- adaptive_test(y, G[, sets[[9]]], method = "permutation", n_null = 2000,
                         stopping = early_stopping())
  RNGkind(kind[1], kind[2], kind[3])
  expect_identical(one[[9]][c("p.value", "p.adaptive")], alone[c("p.value", "p.adaptive")])
  dir <- tempfile("shared-checkpoint")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  suppressMessages({
    scan_with(1, scan_control(checkpoint = dir, chunk = c(2, 3)))
    resumed <- scan_with(1, scan_control(checkpoint = dir))
  })
  expect_identical(resumed, one)
})
