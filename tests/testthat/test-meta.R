# Meta-analysis of studies' scores: the summary route on (U, V) summed by
# variant name, whatever the studies' variant orders and gaps; a study's
# scores are those of the individual-data test; written, read and
# combined from files as from the objects.

# The tovl_example cohort split into two studies with subject IDs.
split_studies <- function() {
  d <- tovl_example
  rownames(d$G) <- sprintf("s%03d", seq_len(nrow(d$G)))
  d$y <- setNames(d$y, rownames(d$G))
  d$status <- setNames(d$status, rownames(d$G))
  d$sets <- split(colnames(d$G), d$genes)
  d$half <- seq_len(nrow(d$G)) <= 170
  d
}

# Scores and covariance of a set summed over studies after matching by
# variant name, by hand: each study's (U, V) spread onto the union.
summed_by_hand <- function(parts) {
  variants <- unique(unlist(lapply(parts, function(p) names(p$U))))
  u <- setNames(numeric(length(variants)), variants)
  v <- matrix(0, length(variants), length(variants), dimnames = list(variants, variants))
  for (p in parts) {
    u_full <- setNames(numeric(length(variants)), variants)
    v_full <- v * 0
    u_full[names(p$U)] <- p$U
    v_full[rownames(p$V), colnames(p$V)] <- p$V
    u <- u + u_full
    v <- v + v_full
  }
  list(U = u, V = v)
}

# The parts of a test that depend on its scores and draws; the summary
# test does not keep the variant names of its scores.
tested <- function(test) {
  test$scores <- unname(test$scores)
  test[c("scores", "statistic", "p.value", "p.adaptive", "null")]
}

test_that("a study split in two gives the summary test of its summed scores, bit for bit", {
  d <- split_studies()
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "gaussian") d$y else d$status
    studies <- lapply(list(d$half, !d$half), function(rows) {
      study_scores(y[rows], d$G[rows, ], d$covariates[rows, ], family = family, sets = d$sets)
    })
    summed <- lapply(names(d$sets), function(set) {
      summed_by_hand(lapply(studies, function(s) s$sets[[set]]))
    })
    names(summed) <- names(d$sets)
    set.seed(71)
    meta <- adaptive_test_meta(studies, n_null = 3000, keep_null = TRUE)
    set.seed(71)
    summary <- adaptive_test_summary(lapply(summed, `[[`, "U"), lapply(summed, `[[`, "V"),
                                     n_null = 3000, keep_null = TRUE)
    expect_bitwise(lapply(meta, tested), lapply(summary, tested))
    expect_identical(meta[[1]]$settings$test, "meta-analysis")
    expect_identical(meta[[1]]$settings$n_studies, 2L)
  }
})

test_that("studies are matched by variant whatever their orders, gaps and missing sets", {
  set.seed(72)
  random_pair <- function(variants) {
    a <- matrix(rnorm(length(variants) * 8), 8)
    V <- crossprod(a)
    dimnames(V) <- list(variants, variants)
    list(U = setNames(rnorm(length(variants), sd = 3), variants), V = V)
  }
  first <- list(A = random_pair(c("a1", "a2", "a3", "a4")), B = random_pair(c("b1", "b2")))
  second <- list(A = random_pair(c("a4", "a5", "a2", "a1")))
  # The second study's V in yet another order, and a third study with B only.
  second$A$V <- second$A$V[c(2, 4, 1, 3), c(3, 1, 4, 2)]
  third <- list(B = random_pair(c("b2", "b1", "b3")))
  set.seed(73)
  meta <- adaptive_test_meta(list(first, second, third), n_null = 2000, keep_null = TRUE)
  A <- summed_by_hand(list(first$A, second$A))
  B <- summed_by_hand(list(first$B, third$B))
  expect_identical(names(A$U), c("a1", "a2", "a3", "a4", "a5"))
  set.seed(73)
  summary <- adaptive_test_summary(list(A = A$U, B = B$U), list(A = A$V, B = B$V),
                                   n_null = 2000, keep_null = TRUE)
  expect_bitwise(lapply(meta, tested), lapply(summary, tested))
  # One set per study, given as U and V: a single test.
  set.seed(74)
  single <- adaptive_test_meta(list(first$A, second$A), n_null = 500)
  set.seed(74)
  expect_bitwise(tested(single), tested(adaptive_test_summary(A$U, A$V, n_null = 500)))
})

test_that("weights and standardisation act on the summed scores, by variant name", {
  d <- split_studies()
  studies <- lapply(list(d$half, !d$half), function(rows) {
    study_scores(d$y[rows], d$G[rows, ], d$covariates[rows, ], sets = d$sets, weights = NULL)
  })
  # Powers of two scale exactly: weights w give the test of w U with w w' V,
  # and standardised scores do not change when a study's scale does.
  w <- setNames(2^(seq_len(ncol(d$G)) %% 3 - 1), colnames(d$G))
  scaled <- lapply(studies, function(study) {
    study$sets <- lapply(study$sets, function(p) {
      list(U = p$U * w[names(p$U)], V = p$V * outer(w[names(p$U)], w[names(p$U)]))
    })
    study
  })
  quadrupled <- lapply(studies, function(study) {
    study$sets <- lapply(study$sets, function(p) list(U = 4 * p$U, V = 16 * p$V))
    study
  })
  run <- function(studies, ...) {
    set.seed(75)
    lapply(adaptive_test_meta(studies, n_null = 1000, stopping = "none", ...), tested)
  }
  expect_bitwise(run(studies, weights = rev(w)), run(scaled))
  expect_bitwise(run(quadrupled, standardize = TRUE), run(studies, standardize = TRUE))
  expect_false(identical(run(quadrupled), run(studies)))
  expect_error(adaptive_test_meta(studies, weights = w[-3]), "no entry for the variant(s) \"A3\"",
               fixed = TRUE)
})

test_that("a study's scores are the individual-data test's; files give what the objects give", {
  d <- split_studies()
  # Pairs of siblings, listed in reverse: matched by ID.
  n <- nrow(d$G)
  siblings <- kronecker(diag(n / 2), matrix(c(1, 0.5, 0.5, 1), 2))
  dimnames(siblings) <- list(rownames(d$G), rownames(d$G))
  siblings <- siblings[n:1, n:1]
  cases <- list(list(family = "gaussian", y = d$y, condition = NULL, kinship = NULL),
                list(family = "binomial", y = d$status, condition = c("B2", "C5"),
                     kinship = NULL),
                list(family = "gaussian", y = d$y, condition = NULL, kinship = siblings))
  for (case in cases) {
    scores <- study_scores(case$y, d$G, d$covariates, family = case$family, sets = d$sets,
                           condition = case$condition, kinship = case$kinship)
    set.seed(76)
    direct <- adaptive_test(case$y, d$G, d$covariates, family = case$family, sets = d$sets,
                            method = "simulation",
                            coding = genotype_coding(minor_allele = FALSE), n_null = 2000,
                            condition = case$condition, kinship = case$kinship)
    set.seed(76)
    meta <- adaptive_test_meta(list(scores), n_null = 2000)
    expect_bitwise(lapply(meta, tested), lapply(direct, tested))
  }
  halves <- lapply(list(d$half, !d$half), function(rows) {
    study_scores(d$y[rows], d$G[rows, ], d$covariates[rows, ], sets = d$sets)
  })
  paths <- vapply(1:2, function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(paths))
  for (i in 1:2) expect_identical(write_study_scores(halves[[i]], paths[i]), paths[i])
  expect_bitwise(read_study_scores(paths[1]), halves[[1]])
  set.seed(77)
  from_objects <- adaptive_test_meta(halves, n_null = 2000)
  set.seed(77)
  expect_bitwise(adaptive_test_meta(paths, n_null = 2000), from_objects)
  set.seed(77)
  expect_bitwise(adaptive_test_meta(list(read_study_scores(paths[1]), paths[2]), n_null = 2000),
                 from_objects)
  expect_output(print(halves[[1]]), "Study scores: 3 set(s); 170 subjects, 2 covariate(s)",
                fixed = TRUE)
  # Studies that each counted their own minor allele are warned about.
  own <- study_scores(d$y[d$half], d$G[d$half, ], d$covariates[d$half, ], sets = d$sets,
                      minor_allele = TRUE)
  expect_warning(adaptive_test_meta(list(own, halves[[2]]), n_null = 100, stopping = "none"),
                 "studies[[1]]\" count each study's own minor allele", fixed = TRUE)
  expect_output(print(from_objects), "meta-analysis of 2 studies", fixed = TRUE)
})

test_that("a set the filters empty is recorded by the study and left out of its share", {
  d <- split_studies()
  filtered <- study_scores(d$y[d$half], d$G[d$half, ], d$covariates[d$half, ], sets = d$sets,
                           maf = c(0.3, 0.5))
  expect_identical(names(filtered$empty), c("A", "C"))
  expect_match(filtered$empty[["A"]], "passes the filters", fixed = TRUE)
  expect_identical(names(filtered$sets), "B")
  other <- study_scores(d$y[!d$half], d$G[!d$half, ], d$covariates[!d$half, ], sets = d$sets)
  set.seed(78)
  meta <- adaptive_test_meta(list(filtered, other), n_null = 1000, stopping = "none")
  # The sets in the order in which they first appear.
  expect_identical(names(meta), c("B", "A", "C"))
  set.seed(78)
  alone <- adaptive_test_summary(lapply(other$sets, `[[`, "U")[c("B", "A", "C")],
                                 lapply(other$sets, `[[`, "V")[c("B", "A", "C")],
                                 n_null = 1000, stopping = "none")
  expect_bitwise(lapply(meta[c("A", "C")], tested), lapply(alone[c("A", "C")], tested))
})

test_that("malformed studies are errors that name the study and the set", {
  pair <- list(U = c(a = 1, b = 2), V = matrix(c(2, 0.5, 0.5, 3), 2,
                                                dimnames = list(c("a", "b"), c("a", "b"))))
  unnamed <- list(U = c(1, 2), V = diag(2))
  cases <- list(
    list(list(pair, list(U = unname(pair$U), V = pair$V)), "studies[[2]], set 'set': U must"),
    list(list(list(U = c(a = 1, a = 2), V = pair$V)), "lists the variant name 'a' twice"),
    list(list(list(U = pair$U, V = unname(pair$V))), "V must have the variant names of U"),
    list(list(list(U = pair$U, V = replace(pair$V, 2, 0.9))), "set 'set': V must be symmetric"),
    list(list(one = pair, two = list(S = pair)), "mix a single set"),
    list(list(list(S = pair, S = pair)), "lists the set 'S' twice"),
    list(list(list(1)), "studies[[1]] must be a study"),
    list(pair, "studies must be a list of studies"),
    list(list(unnamed), "U must be named by variant"))
  for (case in cases) {
    expect_error(adaptive_test_meta(case[[1]], n_null = 10), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(pair, path)
  expect_error(adaptive_test_meta(path, n_null = 10), "does not hold study scores", fixed = TRUE)
  expect_error(read_study_scores(tempfile()), "does not exist", fixed = TRUE)
})
