# The results table of a scan: its columns and their types, counts and
# locations that agree with the genotypes and the fileset, adjusted p-values
# equal to p.adjust(), and the printouts that read it.

results_columns <- function(powers, adjust = c("bonferroni", "bh")) {
  c("set", "chromosome", "start", "end", "n_features", "n_dropped", "n_flipped", "mac",
    "n_carriers", "n_imputed", "n_null", "weights", "standardized", paste0("p_", powers),
    "p_adaptive", if (length(adjust)) paste0("p_adaptive_", adjust), "error")
}

results_types <- function(powers, adjust = c("bonferroni", "bh")) {
  n_p <- length(powers) + 1L + length(adjust)
  c("character", "character", "double", "double", rep("integer", 3), "double", "integer",
    "integer", "integer", "character", "logical", rep("double", n_p), "character")
}

test_that("the table of a matrix scan holds the counts, draws, weights and adjusted p", {
  d <- tovl_example
  G <- d$G
  G[, 1] <- 2 - G[, 1]  # a major-allele count, flipped by the scan
  sets <- split(colnames(G), d$genes)
  set.seed(8)
  scan <- adaptive_test(d$y, G, d$covariates, powers = c(1, Inf), sets = sets, weights = NULL,
                        stopping = early_stopping(hits = 10, first_round = 100))
  table <- as.data.frame(scan)
  expect_identical(names(table), results_columns(c(1, "Inf")))
  expect_identical(unname(vapply(table, typeof, "")), results_types(1:2))
  minor <- function(g) {
    major <- colMeans(g) > 1
    g[, major] <- 2 - g[, major]
    g
  }
  expect_identical(table$mac, unname(vapply(sets, function(s) sum(minor(G[, s])), 0)))
  expect_identical(table$n_carriers,
                   unname(vapply(sets, function(s) sum(rowSums(minor(G[, s]) > 0) > 0), 0L)))
  expect_identical(table$n_flipped, as.integer(c(1, 0, 0) + vapply(sets, function(s) {
    sum(colMeans(d$G[, s]) > 1)
  }, 0)))
  expect_identical(table$n_null, unname(vapply(scan, function(t) t$settings$n_null, 0L)))
  expect_true(length(unique(table$n_null)) > 1)
  expect_identical(table$weights, rep("none", 3))
  expect_identical(table$standardized, rep(FALSE, 3))
  expect_identical(table$p_adaptive_bonferroni, p.adjust(table$p_adaptive, "bonferroni"))
  expect_identical(table$p_adaptive_bh, p.adjust(table$p_adaptive, "BH"))
  expect_true(all(is.na(table[c("chromosome", "start", "end", "error")])))
  expect_output(print(scan), "100 to 1,000 permutations of the residuals", fixed = TRUE)
  # Other weights and adjustments; a set that failed is left out of them.
  set.seed(8)
  G[1:2, "A1"] <- NA
  other <- as.data.frame(adaptive_test(d$y, G, d$covariates, powers = 2, sets = sets,
                                       standardize = TRUE, n_null = 100,
                                       coding = genotype_coding(missing = "error"),
                                       on_error = "record"),
                         adjust = c("holm", "BY"))
  expect_identical(names(other), results_columns(2, c("holm", "by")))
  expect_identical(other$weights, c(NA, "beta(1,25)", "beta(1,25)"))
  expect_identical(other$standardized, c(NA, TRUE, TRUE))
  expect_identical(other$p_adaptive_by, c(NA, p.adjust(other$p_adaptive[-1], "BY")))
  expect_identical(other$n_null, c(NA, 100L, 100L))
  given <- as.data.frame(adaptive_test(d$y, d$G, d$covariates, sets = sets, n_null = 100,
                                       weights = setNames(rep(1, 24), colnames(d$G))),
                         adjust = NULL)
  expect_identical(names(given), results_columns(c(1:8, "Inf"), NULL))
  expect_identical(given$weights, rep("given", 3))
})

test_that("the table of a PLINK scan holds where each set lies; CSV keeps integer draws", {
  skip_if_not_installed("snpStats")
  d <- tovl_example
  geno <- plink_genotypes(example_plink())
  y <- setNames(d$y, geno$subjects)
  set.seed(9)
  scan <- adaptive_test(y, geno, d$covariates, powers = c(1, 2), n_null = 1e5,
                        sets = split(geno$variants, d$genes), method = "simulation",
                        stopping = "none")
  table <- as.data.frame(scan)
  expect_identical(unname(vapply(table, typeof, "")), results_types(1:2))
  where <- attr(scan, "positions")
  expect_identical(table[c("set", "chromosome", "start", "end")],
                   data.frame(set = where$set, chromosome = where$chromosome,
                              start = where$position, end = where$end))
  expect_identical(table$n_imputed, unname(vapply(scan, function(t) t$n_imputed, 0L)))
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(table, path, row.names = FALSE)
  expect_true(all(grepl(",100000,", readLines(path)[-1], fixed = TRUE)))
  expect_equal(utils::read.csv(path, stringsAsFactors = FALSE)$p_adaptive, table$p_adaptive)
})

test_that("summary scans have NA genotype fields; summary shows lambda from 20 sets", {
  set.seed(10)
  U <- setNames(lapply(1:25, function(i) rnorm(2)), sprintf("g%02d", 1:25))
  scan <- adaptive_test_summary(U, diag(2), powers = c(1, Inf), n_null = 2000)
  table <- as.data.frame(scan)
  expect_identical(unname(vapply(table, typeof, "")), results_types(1:2))
  expect_true(all(is.na(table[c("n_dropped", "n_flipped", "mac", "n_carriers", "n_imputed",
                                "weights", "standardized")])))
  expect_identical(table$n_features, rep(2L, 25))
  top <- summary(scan)
  expect_identical(top$set, table$set[order(table$p_adaptive)])
  lambda <- median(qchisq(table$p_adaptive, 1, lower.tail = FALSE)) / qchisq(0.5, 1)
  expect_output(print(top), sprintf("lambda = %.3f", lambda), fixed = TRUE)
  expect_output(print(top, n = 3), "... and 22 more sets", fixed = TRUE)
  few <- adaptive_test_summary(U[1:5], diag(2), powers = c(1, Inf), n_null = 2000)
  expect_output(print(summary(few)), "not shown: 5 set(s), fewer than 20", fixed = TRUE)
})
