# Sets over one genotype source: the same results as the sets given as
# matrices, PLINK files read as the same matrix, subjects checked, missing
# genotypes imputed or refused, and clear refusals of bad sets.

test_that("sets over matrix columns give the results of the same sets as matrices", {
  d <- tovl_example
  by_gene <- split(seq_len(ncol(d$G)), d$genes)
  as_matrices <- lapply(by_gene, function(j) d$G[, j])
  forms <- list(positions = by_gene, names = lapply(by_gene, function(j) colnames(d$G)[j]),
                table = data.frame(set = d$genes, variant = colnames(d$G)))
  for (method in c("permutation", "simulation")) {
    set.seed(31)
    expected <- adaptive_test(d$y, as_matrices, d$covariates, method = method, n_null = 60)
    for (form in names(forms)) {
      set.seed(31)
      got <- adaptive_test(d$y, d$G, d$covariates, method = method, n_null = 60,
                           sets = forms[[form]])
      expect_bitwise(got, expected)
    }
  }
})

test_that("a PLINK fileset gives the results of the same genotypes as a matrix", {
  skip_if_not_installed("snpStats")
  d <- tovl_example
  geno <- plink_genotypes(example_plink())
  G <- read_bed_reference(example_plink())
  # The fixture holds the example's counts of the .bim's first allele, with
  # some calls missing.
  expect_identical(unname(G[!is.na(G)]), as.numeric(d$G[!is.na(G)]))
  expect_gt(sum(is.na(G)), 0)
  expect_identical(geno$subjects, rownames(G))
  y <- setNames(d$status, geno$subjects)
  sets <- list(B = paste0("B", 6:1), AC = c("A3", "C1", "C7"))
  set.seed(32)
  from_file <- adaptive_test(y, geno, d$covariates, family = "binomial", n_null = 80, sets = sets)
  set.seed(32)
  from_matrix <- adaptive_test(y, G, d$covariates, family = "binomial", n_null = 80, sets = sets)
  # A scan over the fileset also knows where each set lies on the genome:
  # the chromosome of its first variant and its span there.
  bim <- read.table(paste0(example_plink(), ".bim"), colClasses = "character")
  first <- vapply(sets, function(s) s[which.min(as.numeric(bim[match(s, bim[[2]]), 4]))], "")
  rows_of <- function(s) bim[match(s, bim[[2]]), ]
  last <- vapply(names(sets), function(k) {
    rows <- rows_of(sets[[k]])
    max(as.numeric(rows[rows[[1]] == rows_of(first[[k]])[[1]], 4]))
  }, 0)
  expect_identical(attr(from_file, "positions"),
                   data.frame(set = names(sets), chromosome = bim[match(first, bim[[2]]), 1],
                              position = as.numeric(bim[match(first, bim[[2]]), 4]),
                              end = unname(last)))
  attr(from_file, "positions") <- NULL
  expect_bitwise(from_file, from_matrix)
  expect_identical(as.data.frame(from_file)$n_imputed,
                   unname(vapply(sets, function(s) sum(is.na(G[, s])), 0L)))
  expect_identical(names(from_file$B$scores), sets$B)
  # Subjects are matched by ID: another order of y gives the same results.
  set.seed(32)
  shuffled <- adaptive_test(rev(y), geno, d$covariates[400:1, ], family = "binomial",
                            n_null = 80, sets = sets)
  attr(shuffled, "positions") <- NULL
  expect_bitwise(shuffled, from_file)
  expect_error(adaptive_test(unname(y), geno, sets = sets),
               "y must be named by the subject IDs of", fixed = TRUE)
  expect_error(adaptive_test(y, geno, sets = list(x = c("B1", "rs1"))),
               "set 'x': unknown variant 'rs1'", fixed = TRUE)
  expect_error(plink_genotypes(tempfile()), "PLINK file(s) not found", fixed = TRUE)
})

test_that("missing genotypes are replaced by the variant's mean, or refused", {
  set.seed(33)
  y <- rnorm(30)
  G <- matrix(rbinom(90, 2, 0.3), 30, 3)
  G[c(2, 5, 40, 61, 62)] <- NA
  imputed <- G
  for (j in 1:3) imputed[is.na(G[, j]), j] <- mean(G[, j], na.rm = TRUE)
  set.seed(34)
  got <- adaptive_test(y, G, n_null = 50, sets = list(all = 1:3, first = 1))
  set.seed(34)
  expected <- adaptive_test(y, list(all = imputed, first = imputed[, 1, drop = FALSE]), n_null = 50)
  expect_identical(got$all$n_imputed, 5L)
  expect_identical(got$first$n_imputed, 2L)
  # The minor allele counts and carriers count observed calls only.
  for (field in c("n_imputed", "mac", "n_carriers")) {
    got$all[[field]] <- got$first[[field]] <- NULL
    expected$all[[field]] <- expected$first[[field]] <- NULL
  }
  expect_bitwise(got, expected)
  expect_identical(adaptive_test(y, G, n_null = 20)$n_imputed, 5L)
  expect_error(adaptive_test(y, G, n_null = 20, sets = list(a = 3, b = 1:2),
                             coding = genotype_coding(missing = "error")),
               "feature set 1 (a): 2 missing genotype(s) (missing = \"error\";", fixed = TRUE)
  expect_error(adaptive_test(y, G, coding = genotype_coding(missing = "error")),
               "5 missing genotype(s)", fixed = TRUE)
})

test_that("dosages are flipped, imputed and weighted with the bits of the R steps", {
  # Sums of dosages are inexact, so the order and precision of every step
  # show in the last bits: the calls summed as colSums sums them, a flipped
  # variant's missing calls given the mean of its flipped calls, the weight
  # from the imputed column's mean as colMeans forms it.
  set.seed(35)
  n <- 60
  D <- matrix(round(runif(n * 12, 0, 1.4)^2, 3), n, 12, dimnames = list(NULL, paste0("v", 1:12)))
  D[, 1:4] <- 2 - D[, 1:4]
  D[sample(length(D), 40)] <- NA
  y <- rnorm(n)
  age <- rnorm(n)
  frequency <- colSums(D, na.rm = TRUE) / (2 * colSums(!is.na(D)))
  g <- D
  flip <- frequency > 0.5
  g[, flip] <- 2 - g[, flip]
  means <- colSums(g, na.rm = TRUE) / colSums(!is.na(g))
  for (j in seq_len(ncol(g))) g[is.na(g[, j]), j] <- means[j]
  minor <- colMeans(g) / 2
  by_hand <- sweep(g, 2, dbeta(pmin(minor, 1 - minor), 1, 25), "*")
  for (method in c("simulation", "permutation")) {
    set.seed(36)
    got <- adaptive_test(y, D, age, method = method, n_null = 300)
    set.seed(36)
    expected <- adaptive_test(y, by_hand, age, method = method, n_null = 300, weights = NULL,
                              coding = genotype_coding(genotypes = FALSE))
    expect_identical(c(got$n_flipped, got$n_imputed), c(4L, 40L))
    fields <- c("scores", "statistic", "p.value", "p.adaptive", "null", "null_minp")
    expect_bitwise(got[fields], expected[fields])
  }
})

test_that("bad sets are refused with a message naming the set", {
  G <- matrix(0:2, 10, 3, dimnames = list(NULL, c("v1", "v2", "v3")))
  y <- rnorm(10)
  refusals <- list(
    list(list(a = 1, a = 2), "the set name 'a' is used twice"),
    list(list(a = 1, b = integer()), "set 'b' is empty"),
    list(list(a = c("v1", "v9")), "set 'a': unknown variant 'v9'"),
    list(list(a = 1:4), "set 'a': column numbers must be in 1..3"),
    list(list(a = c(1, 1)), "set 'a' lists a variant twice"),
    list(list(a = TRUE), "set 'a' must hold column numbers or variant names"),
    list(data.frame(gene = "a", variant = "v1"), "must have the columns 'set' and 'variant'"),
    list(list(), "sets must be a non-empty list")
  )
  for (case in refusals) {
    expect_error(adaptive_test(y, G, sets = case[[1]]), case[[2]], fixed = TRUE, info = case[[2]])
  }
  expect_error(adaptive_test(y, list(G), sets = list(a = 1)),
               "sets needs G to be one matrix or a PLINK fileset", fixed = TRUE)
  expect_error(adaptive_test(y, unname(G), sets = list(a = "v1")), "G has no column names",
               fixed = TRUE)
  # A variant without an observed call is dropped, not a stop of the scan.
  G[, 2] <- NA
  scan <- adaptive_test(y, G, sets = list(a = 1, b = 2:3), n_null = 100)
  expect_identical(scan$b$n_dropped, 1L)
  expect_identical(names(scan$b$scores), "v3")
})
