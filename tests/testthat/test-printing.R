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

test_that("printouts name the route, the mixed model and estimated p-values", {
  local_edition(3)
  set.seed(72)
  d <- tovl_example
  genes <- d$G[, d$genes == "B"]
  bootstrap <- adaptive_test(d$status, genes, d$covariates, family = "binomial",
                             powers = c(1, Inf), n_null = 99)
  # Pairs of siblings: a mixed model with its h^2.
  n <- nrow(d$G)
  K <- diag(n)
  pairs <- cbind(seq(1, n - 1, by = 2), seq(2, n, by = 2))
  K[rbind(pairs, pairs[, 2:1])] <- 0.5
  mixed <- adaptive_test(d$y, genes, d$covariates, powers = c(1, Inf), n_null = 99,
                         kinship = K)
  estimated <- adaptive_test(d$status, genes, d$covariates, family = "binomial",
                             powers = c(1, Inf), method = "simulation",
                             tails = importance_sampling(pilot = 500, draws = 2000),
                             stopping = "none")
  sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
  # Gene A carries a strong signal: its set goes on to the tail estimate.
  signal <- d$y + 0.5 * rowSums(sets$A)
  scan <- adaptive_test(signal, sets, d$covariates, powers = c(1, Inf), method = "simulation",
                        stopping = early_stopping(hits = 5, first_round = 50),
                        tails = importance_sampling(pilot = 500, draws = 2000,
                                                    switch_after = 100), n_null = 1000)
  expect_snapshot({
    bootstrap
    mixed
    summary(estimated)
    scan
  })
})

test_that("a scan over a source prints positions in base pairs, and PLINK's 1/2 trait is named", {
  dir <- tempfile("plink")
  dir.create(dir)
  file.copy(paste0(example_plink(), c(".bed", ".bim", ".fam")), dir)
  prefix <- file.path(dir, "tovl_example")
  bim <- read.table(paste0(prefix, ".bim"))
  bim$V4 <- bim$V4 + 2e6
  write.table(bim, paste0(prefix, ".bim"), quote = FALSE, row.names = FALSE, col.names = FALSE)
  geno <- plink_genotypes(prefix)
  d <- tovl_example
  y <- setNames(d$y, geno$subjects)
  set.seed(3)
  scan <- adaptive_test(y, geno, n_null = 100, sets = split(geno$variants, d$genes))
  printed <- c(capture.output(print(scan)), capture.output(print(summary(scan))))
  expect_true(any(grepl("\\b2001000\\b", printed)))
  expect_false(any(grepl("e\\+06", printed)))
  expect_error(adaptive_test(setNames(d$status + 1, geno$subjects), geno, family = "binomial",
                             sets = list(a = 1:3)),
               "it holds 1 and 2, PLINK's coding of controls and cases; pass y - 1", fixed = TRUE)
})
