# Snapshots of the printed output of the print and summary methods, one
# per kind of result.

test_that("print and summary show every kind of result", {
  local_edition(3)
  set.seed(71)
  d <- tovl_example
  genes <- d$G[, d$genes == "B"]
  fit <- adaptive_test(d$y, genes, d$covariates, powers = c(1, 2, Inf), n_null = 99)
  weighted <- adaptive_test(d$status, genes, d$covariates, family = "binomial",
                            powers = c(1, Inf), method = "simulation", n_null = 99,
                            weights = "beta", standardize = TRUE)
  summary_test <- adaptive_test_summary(c(2.1, 1.8, 0.3), 0.4 + diag(0.6, 3),
                                        powers = c(2, Inf), n_null = 99)
  grouped <- adaptive_test_grouped(rbind(c(2.2, 0.4, 1.9), c(1.8, 0.1, 2.4)),
                                   matrix(c(1, 0.5, 0.5, 1), 2), diag(3), c(1, Inf), 2,
                                   n_null = 99)
  sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
  scan <- adaptive_test(d$y, sets, d$covariates, powers = c(1, Inf), n_null = 99)
  expect_snapshot({
    fit
    summary(fit)
    weighted
    summary(weighted)
    summary(summary_test)
    summary(grouped)
    scan
    summary(scan)
  })
})
