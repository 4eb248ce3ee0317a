# The defaults of a real genotype study: subjects matched by ID (vectors,
# formulas, PLINK), ties counted as ties, minor-allele coding, Beta
# weights for genotypes only, variant filters, and scans deep enough for
# their Bonferroni threshold.

# A small cohort: 0/1/2 genotypes of rare and common variants, subject IDs
# on the genotype rows, a data frame of covariates and trait.
defaults_study <- function(n = 120, m = 6) {
  maf <- c(0.02, 0.05, 0.1, 0.2, 0.3, 0.4)[seq_len(m)]
  G <- sapply(maf, function(f) rbinom(n, 2, f))
  ids <- sprintf("id%03d", seq_len(n))
  dimnames(G) <- list(ids, paste0("v", seq_len(m)))
  df <- data.frame(age = rnorm(n, 50, 10), sex = sample(c("f", "m"), n, TRUE),
                   row.names = ids)
  df$y <- 0.02 * df$age + G[, 1] + rnorm(n)
  list(G = G, df = df, ids = ids)
}

test_that("a formula's data is matched to the genotypes by subject ID", {
  set.seed(191)
  d <- defaults_study()
  set.seed(192)
  in_order <- adaptive_test(y ~ age + sex, d$G, data = d$df, n_null = 200)
  set.seed(192)
  reversed <- adaptive_test(y ~ age + sex, d$G, data = d$df[rev(seq_len(nrow(d$df))), ],
                            n_null = 200)
  expect_bitwise(reversed, in_order)
  # An ID column does as well as row names; the vector form agrees.
  by_column <- cbind(d$df[sample(nrow(d$df)), ], subject = NA)
  by_column$subject <- rownames(by_column)
  rownames(by_column) <- NULL
  set.seed(192)
  expect_bitwise(adaptive_test(y ~ age + sex, d$G, data = by_column, id = "subject",
                               n_null = 200), in_order)
  covariates <- cbind(d$df$age, d$df$sex == "m")
  set.seed(192)
  vector_form <- adaptive_test(setNames(d$df$y, d$ids), d$G, covariates, n_null = 200)
  expect_bitwise(vector_form$p.value, in_order$p.value)
  # Subjects on one side only are dropped, the first named; none in common
  # is an error; IDs on one side only cannot be checked and are refused.
  expect_message(adaptive_test(y ~ age, d$G, data = d$df[-(1:3), ], n_null = 20),
                 "dropping 3 subject(s) of G without a trait (the first: 'id001')", fixed = TRUE)
  expect_error(adaptive_test(y ~ age, unname(d$G), data = d$df, n_null = 20),
               "has none: give G row names")
  expect_error(adaptive_test(d$df$y, d$G, n_null = 20), "y must be named by the subject IDs of G")
  renamed <- d$df
  rownames(renamed) <- paste0("x", seq_len(nrow(renamed)))
  expect_error(adaptive_test(y ~ age, d$G, data = renamed), "no subject of G is among those")
})

test_that("a formula works with a PLINK fileset and equals the matrix form", {
  skip_if_not_installed("snpStats")
  d <- tovl_example
  geno <- plink_genotypes(example_plink())
  G <- read_bed_reference(example_plink())
  frame <- data.frame(status = d$status, age = d$covariates[, "age"],
                      sex = d$covariates[, "sex"], row.names = geno$subjects)
  sets <- list(B = paste0("B", 1:6), C = paste0("C", 1:10))
  set.seed(193)
  from_file <- adaptive_test(status ~ age + sex, geno, data = frame[400:1, ],
                             family = "binomial", n_null = 100, sets = sets)
  set.seed(193)
  from_matrix <- adaptive_test(status ~ age + sex, G, data = frame, family = "binomial",
                               n_null = 100, sets = sets)
  attr(from_file, "positions") <- attr(from_matrix, "positions") <- NULL
  expect_bitwise(from_file, from_matrix)
})

# The tie-aware rank rule computed directly from a test's kept null
# statistics: each of the B + 1 values counts those within the tolerance.
tie_aware_pvalues <- function(fit) {
  a <- abs(rbind(fit$statistic, fit$null))
  p <- apply(a, 2, function(column) {
    vapply(column, function(v) sum(column >= v * (1 - 1e-9)), 0) / length(column)
  })
  minp <- apply(p, 1, min)
  list(p = p[1, ], adaptive = mean(minp <= minp[1]))
}

test_that("null statistics tied with the observed one count as ties, by every route", {
  set.seed(194)
  n <- 200
  # Four rare variants of 1 to 5 carriers and a binary trait: many permuted
  # statistics equal the observed one in exact arithmetic.
  G <- matrix(0, n, 4)
  for (j in 1:4) G[sample(n, j + 1), j] <- 1
  status <- rbinom(n, 1, 0.3)
  discrete <- sample(c(0, 1, 2, 5), n, replace = TRUE)
  cases <- list(list(status, "binomial", "permutation"), list(discrete, "gaussian", "permutation"),
                list(status, "binomial", "simulation"))
  split_ties <- 0
  for (case in cases) {
    set.seed(195)
    fit <- adaptive_test(case[[1]], G, family = case[[2]], method = case[[3]], n_null = 2000,
                         weights = NULL)
    direct <- tie_aware_pvalues(fit)
    expect_identical(unname(fit$p.value), unname(direct$p), info = case[[3]])
    expect_identical(fit$p.adaptive, direct$adaptive, info = case[[3]])
    # Ties in exact arithmetic that the last bits would have split.
    observed <- abs(fit$statistic)
    near <- sapply(seq_along(observed), function(g) {
      sum(abs(fit$null[, g]) >= observed[g] * (1 - 1e-9)) - sum(abs(fit$null[, g]) >= observed[g])
    })
    split_ties <- split_ties + sum(near)
  }
  expect_gt(split_ties, 0)
})

test_that("variants are counted in minor alleles, so flipping some changes nothing", {
  set.seed(196)
  d <- defaults_study()
  flip <- c(2, 3, 6)
  flipped <- d$G
  flipped[, flip] <- 2 - flipped[, flip]
  for (method in c("permutation", "simulation")) {
    set.seed(197)
    as_given <- adaptive_test(y ~ age, d$G, data = d$df, method = method, n_null = 300)
    set.seed(197)
    other <- adaptive_test(y ~ age, flipped, data = d$df, method = method, n_null = 300)
    expect_identical(other$n_flipped, length(flip))
    other$n_flipped <- as_given$n_flipped
    expect_bitwise(other, as_given)
  }
  # Kept as given, the flipped variants' scores change sign.
  set.seed(197)
  kept <- adaptive_test(y ~ age, flipped, data = d$df, n_null = 20,
                        coding = genotype_coding(minor_allele = FALSE))
  expect_identical(kept$n_flipped, 0L)
  expect_true(all(sign(kept$scores[flip]) == -sign(as_given$scores[flip])))
})

test_that("genotypes get Beta(1, 25) weights by default, other features none", {
  set.seed(198)
  d <- defaults_study()
  set.seed(199)
  default <- adaptive_test(y ~ age, d$G, data = d$df, n_null = 100)
  set.seed(199)
  beta <- adaptive_test(y ~ age, d$G, data = d$df, n_null = 100, weights = "beta")
  expect_bitwise(default, beta)
  expect_identical(default$settings$weights, "beta")
  features <- scale(d$G + rnorm(length(d$G)))
  set.seed(199)
  plain <- adaptive_test(y ~ age, features, data = d$df, n_null = 100)
  set.seed(199)
  unweighted <- adaptive_test(y ~ age, features, data = d$df, n_null = 100, weights = NULL)
  expect_null(plain$settings$weights)
  expect_bitwise(plain, unweighted)
  expect_error(adaptive_test(y ~ age, features, data = d$df, weights = "beta"),
               "weighs genotypes by their allele frequency")
})

test_that("filters drop the variants they name, and bad genotypes are refused", {
  set.seed(200)
  d <- defaults_study()
  G <- d$G
  G[, 5] <- 0
  G[1:20, 4] <- NA
  sets <- list(all = colnames(G), common = c("v5", "v6"))
  scan <- adaptive_test(y ~ age, G, data = d$df, n_null = 50, sets = sets,
                        filters = variant_filters(maf = c(0.03, 0.5), call_rate = 0.9))
  maf <- colMeans(pmin(G, 2 - G), na.rm = TRUE) / 2
  called <- colMeans(!is.na(G))
  keep <- maf >= 0.03 & called >= 0.9 & colSums(G, na.rm = TRUE) >= 1
  expect_identical(names(scan$all$scores), colnames(G)[keep])
  expect_identical(scan$all$n_dropped, sum(!keep))
  expect_identical(names(scan$common$scores), "v6")
  # A set the filters empty is a row that says so; the scan goes on.
  emptied <- adaptive_test(y ~ age, G, data = d$df, n_null = 50,
                           sets = list(a = "v1", b = "v6"),
                           filters = variant_filters(maf = c(0.1, 0.5)))
  expect_match(as.data.frame(emptied)$error[1], "none of its 1 variant\\(s\\) passes the filters")
  expect_false(is.na(as.data.frame(emptied)$p_adaptive[2]))
  # One value out of range among allele counts is an error naming the
  # variant and subject, in a scan and in a single test alike, unless the
  # features are declared not to be genotypes.
  bad <- G
  bad[3, 2] <- 3.5
  says <- sprintf("variant 'v2' has the genotype 3.5 for subject '%s', outside [0, 2]",
                  rownames(G)[3])
  expect_error(adaptive_test(y ~ age, bad, data = d$df, sets = sets, n_null = 20), says,
               fixed = TRUE)
  expect_error(adaptive_test(y ~ age, bad, data = d$df, n_null = 20), says, fixed = TRUE)
  expect_error(adaptive_test(y ~ age, list(bad), data = d$df, n_null = 20), says, fixed = TRUE)
  features <- adaptive_test(y ~ age, bad, data = d$df, n_null = 20,
                            coding = genotype_coding(genotypes = FALSE))
  expect_false(features$settings$coding$genotypes)
  # Features of another kind, with many values past 2, are not genotypes.
  counts <- G
  counts[sample(length(G), 0.05 * length(G))] <- 3
  fit <- adaptive_test(y ~ age, counts, data = d$df, n_null = 20)
  expect_false(fit$settings$coding$genotypes)
})

test_that("the trait and covariates are refused, or flagged, with the fix", {
  set.seed(201)
  d <- defaults_study()
  y <- setNames(d$df$y, d$ids)
  status <- setNames(rbinom(120, 1, 0.4), d$ids)
  expect_message(adaptive_test(status, d$G, n_null = 20), "family = \"binomial\"", fixed = TRUE)
  expect_error(adaptive_test(setNames(factor(ifelse(status == 1, "case", "control")), d$ids),
                             d$G),
               "as.integer(y == \"case\")", fixed = TRUE)
  expect_error(adaptive_test(y, d$G, covariates = c("age", "sex")),
               "give covariates as a data frame", fixed = TRUE)
})

test_that("a scan's default depth reaches its Bonferroni threshold", {
  set.seed(202)
  V <- 0.3 + diag(0.7, 4)
  U <- replicate(300, drop(t(chol(V)) %*% rnorm(4)), simplify = FALSE)
  names(U) <- paste0("g", 1:300)
  U[[7]] <- c(6, 5.5, 6.2, 5.8)
  scan <- adaptive_test_summary(U, V, powers = c(1, 2, Inf))
  table <- as.data.frame(scan)
  expect_lt(table$p_adaptive[7], 0.05 / 300)
  # Null sets stop in the first round; the planted one went on.
  expect_gt(table$n_null[7], 20 * 300)
  expect_lt(median(table$n_null), 2000)
  expect_warning(adaptive_test_summary(U[1:30], V, powers = 1, n_null = 100),
                 "cannot reach the Bonferroni threshold of this scan")
})
