# Conditional analysis: conditioning is the same as putting the variants
# into the covariates by hand and taking them out of the set; it removes
# the signal of the variants conditioned on and leaves an independent one;
# a set's own copies are dropped and reported, a set of them only is an
# empty set. (That IDs read from each source give the matrix's bits is in
# test-sources.R.)

# The parts of a test that depend on its null model and draws.
tested <- function(test) test[c("scores", "statistic", "p.value", "p.adaptive", "null")]

test_that("conditioning equals the variants as covariates and out of the set, on every route", {
  d <- tovl_example
  set <- colnames(d$G)[d$genes == "B"]
  on <- set[c(2, 5)]
  status <- setNames(d$status, rownames(d$G))
  y <- setNames(d$y, rownames(d$G))
  routes <- list(list(y, "gaussian", "permutation"), list(y, "gaussian", "simulation"),
                 list(status, "binomial", "bootstrap"), list(status, "binomial", "simulation"))
  for (route in routes) {
    run <- function(...) {
      set.seed(61)
      adaptive_test(route[[1]], family = route[[2]], method = route[[3]], n_null = 200, ...)
    }
    conditioned <- run(G = d$G[, set], covariates = d$covariates, condition = on)
    by_hand <- run(G = d$G[, setdiff(set, on)], covariates = cbind(d$covariates, d$G[, on]))
    expect_bitwise(tested(conditioned), tested(by_hand))
    expect_identical(conditioned$conditioned_out, on)
    expect_identical(conditioned$settings$condition, list(n = 2L, variants = on))
    expect_identical(conditioned$settings$n_covariates, 2L)
  }
})

test_that("conditioning on one causal variant leaves the other's signal, on both none", {
  # 60 data sets of 500 subjects, a set of 6 independent common variants
  # of which 1 and 2 carry effects. Under the null, rejections at 0.05
  # have a Monte Carlo error of about 0.03 and the mean p-value one of
  # about 0.04, so the bounds hold by a margin.
  set.seed(62)
  n <- 500
  ids <- sprintf("s%03d", seq_len(n))
  p <- matrix(0, 60, 3, dimnames = list(NULL, c("none", "one", "both")))
  for (r in seq_len(60)) {
    G <- matrix(as.numeric(rbinom(n * 6, 2, 0.3)), n, 6,
                dimnames = list(ids, paste0("v", 1:6)))
    y <- setNames(0.35 * G[, 1] + 0.35 * G[, 2] + rnorm(n), ids)
    for (k in 1:3) {
      condition <- list(NULL, "v1", c("v1", "v2"))[[k]]
      fit <- adaptive_test(y, G, method = "simulation", n_null = 199, weights = NULL,
                           condition = condition)
      p[r, k] <- fit$p.adaptive
    }
  }
  rate <- colMeans(p <= 0.05)
  expect_equal(unname(rate[c("none", "one")]), c(1, 1))
  expect_lt(rate[["both"]], 0.15)
  expect_lt(abs(mean(p[, "both"]) - 0.5), 0.15)
})

test_that("a scan drops and reports each set's copies; a set of them only is an empty row", {
  d <- tovl_example
  sets <- list(A = c("A1", "A2", "A3"), B = c("B1", "B2"), AB = c("A1", "B3"), C = c("C1", "C2"))
  set.seed(63)
  scan <- adaptive_test(d$y, d$G, d$covariates, sets = sets, n_null = 400,
                        condition = c("A1", "B1", "B2"))
  expect_identical(scan$A$conditioned_out, "A1")
  expect_identical(scan$C$conditioned_out, character())
  table <- as.data.frame(scan)
  expect_identical(table$conditioned_out, c("A1", NA, "A1", ""))
  expect_identical(table$n_features, c(2L, NA, 1L, 2L))
  expect_match(table$error[2], "all of its 2 variant(s) are conditioned on", fixed = TRUE)
  expect_s3_class(scan$B, "tovl_failed_set")
  expect_identical(scan$B$class[1], "tovl_empty_set")
  expect_output(print(scan), "Conditioned on: 3 variant(s) (A1, B1, B2)", fixed = TRUE)
  expect_output(print(adaptive_test(d$y, d$G[, sets$A], d$covariates, n_null = 20,
                                    condition = "A1")),
                "Dropped from the set as conditioned on: A1", fixed = TRUE)
})

test_that("unknown IDs, unmatched rows and IDs without a source are errors naming them", {
  d <- tovl_example
  G <- d$G
  rownames(G) <- sprintf("s%03d", seq_len(nrow(G)))
  y <- setNames(d$y, rownames(G))
  cases <- list(
    list(c("A1", "X9", "Z0"), "does not hold: \"X9\", \"Z0\""),
    list(c("A1", "A1"), "names the variant 'A1' twice"),
    list(G[-5, "A1", drop = FALSE], sprintf("no row for the subject '%s'", rownames(G)[5])),
    list(unname(G[-1, "A1"]), "must have length(y) = 400 rows"),
    list(list(1), "must be variant IDs or a numeric matrix"))
  for (case in cases) {
    expect_error(adaptive_test(y, G, condition = case[[1]], n_null = 10), case[[2]],
                 fixed = TRUE)
  }
  expect_error(adaptive_test(y, list(a = G[, 1:3]), condition = "A1", n_null = 10),
               "give condition as a matrix", fixed = TRUE)
})
