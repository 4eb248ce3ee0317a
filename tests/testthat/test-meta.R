# Meta-analysis of studies' scores: the summary route on (U, V) matched by
# variant, aligned to one counted allele and weighed by the pooled allele
# frequencies, whatever the studies' variant orders, gaps and alleles; a
# study's scores are the individual-data test's on the standard scale;
# written, read and combined from files as from the objects.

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
# variant name, by hand: each study's (U, V) spread onto the union, with
# the sign `signs[[s]][variant]` of study s (1 where not given).
summed_by_hand <- function(parts, signs = list()) {
  variants <- unique(unlist(lapply(parts, function(p) names(p$U))))
  u <- setNames(numeric(length(variants)), variants)
  v <- matrix(0, length(variants), length(variants), dimnames = list(variants, variants))
  for (s in seq_along(parts)) {
    p <- parts[[s]]
    sign <- setNames(rep(1, length(p$U)), names(p$U))
    if (length(signs) >= s && !is.null(signs[[s]])) {
      given <- intersect(names(p$U), names(signs[[s]]))
      sign[given] <- signs[[s]][given]
    }
    u_full <- setNames(numeric(length(variants)), variants)
    v_full <- v * 0
    u_full[names(p$U)] <- sign * p$U
    v_full[rownames(p$V), colnames(p$V)] <- p$V * outer(sign[rownames(p$V)], sign[colnames(p$V)])
    u <- u + u_full
    v <- v + v_full
  }
  list(U = u, V = v)
}

# Random scores and covariance of the variants, from the seed.
pair <- function(variants, seed) {
  set.seed(seed)
  a <- matrix(rnorm(length(variants) * 12), 12)
  V <- crossprod(a)
  dimnames(V) <- list(variants, variants)
  list(U = setNames(rnorm(length(variants), sd = 3), variants), V = V)
}

# The parts of a test that depend on its scores and draws; the summary
# test does not keep the variant names of its scores.
tested <- function(test) {
  test$scores <- unname(test$scores)
  test[c("scores", "statistic", "p.value", "p.adaptive", "null")]
}

test_that("two studies test as their summed scores under each weighting of pooled frequencies", {
  d <- split_studies()
  # Beta(1, 25) weights of the minor allele frequency of the pooled cohort.
  frequency <- colSums(d$G) / (2 * nrow(d$G))
  beta <- dbeta(pmin(frequency, 1 - frequency), 1, 25)
  own <- setNames(seq_len(ncol(d$G)) / 4, colnames(d$G))
  # The meta-analysis against the summary test of the hand-summed scores
  # under each weighting, every weighting from the same seed.
  cases <- list(
    list(family = "gaussian", weights = "beta", members = list(beta = beta)),
    list(family = "binomial", weights = "auto", members = list(beta = beta, equal = NULL)),
    list(family = "gaussian", weights = NULL, members = list(equal = NULL)),
    list(family = "gaussian", weights = weightings("equal", own = own),
         members = list(equal = NULL, own = own)))
  for (case in cases) {
    y <- if (case$family == "gaussian") d$y else d$status
    studies <- lapply(list(d$half, !d$half), function(rows) {
      study_scores(y[rows], d$G[rows, ], d$covariates[rows, ], family = case$family,
                   sets = d$sets)
    })
    set.seed(71)
    meta <- adaptive_test_meta(studies, n_null = 3000, keep_null = TRUE, weights = case$weights,
                               powers = c(1, 2, Inf), stopping = "none")
    after <- .Random.seed
    by_member <- lapply(case$members, function(w) {
      summed <- lapply(names(d$sets), function(set) {
        s <- summed_by_hand(lapply(studies, function(st) st$sets[[set]]))
        scale <- if (is.null(w)) rep(1, length(s$U)) else w[names(s$U)]
        list(U = s$U * scale, V = s$V * outer(scale, scale))
      })
      set.seed(71)
      adaptive_test_summary(setNames(lapply(summed, `[[`, "U"), names(d$sets)),
                            setNames(lapply(summed, `[[`, "V"), names(d$sets)),
                            n_null = 3000, keep_null = TRUE, powers = c(1, 2, Inf),
                            stopping = "none")
    })
    info <- paste(case$family, paste(names(case$members), collapse = "+"))
    expect_identical(after, .Random.seed, info = info)
    # The first weighting's null statistics are its own test's, bit for
    # bit; the others' come from the same draws' scores times their weights
    # over the first's, and every p-value by the rank rule over them.
    for (set in names(d$sets)) {
      one <- lapply(by_member, `[[`, set)
      observed <- unlist(lapply(one, `[[`, "statistic"), use.names = FALSE)
      expect_bitwise(unname(meta[[set]]$statistic), observed)
      expect_bitwise(unname(meta[[set]]$null[, 1:3]), unname(one[[1]]$null))
      by_hand <- rank_by_hand(observed, meta[[set]]$null)
      expect_bitwise(unname(meta[[set]]$p.value), unname(by_hand$p_value))
      expect_bitwise(meta[[set]]$p.adaptive, by_hand$p_adaptive)
    }
    expect_identical(meta[[1]]$settings$test, "meta-analysis")
    expect_identical(meta[[1]]$settings$n_studies, 2L)
    variants <- attr(meta, "variants")
    first <- case$members[[1]]
    expect_identical(variants$weight, if (is.null(first)) rep(1, nrow(variants)) else
      unname(first[variants$variant]), info = info)
  }
  expect_identical(names(meta[[1]]$p.value), c("equal:1", "equal:2", "equal:Inf", "own:1",
                                               "own:2", "own:Inf"))
  # The weights of the pooled cohort's own test, from its imputed genotypes.
  direct <- Tovl:::beta_weights(d$G * 1, c(1, 25))
  expect_equal(beta, direct[names(beta)], tolerance = 1e-12)
  expect_output(print(meta), "adaptive over the weightings equal and own", fixed = TRUE)
  expect_error(adaptive_test_meta(studies, weights = weightings(own = unname(own))),
               "numbers named by variant", fixed = TRUE)
  bare <- lapply(studies, function(st) lapply(st$sets, `[`, c("U", "V")))
  expect_error(adaptive_test_meta(bare, weights = weightings()),
               "Beta weights weigh by the pooled allele frequencies", fixed = TRUE)
})

test_that("three studies with different allele frequencies equal the pooled test", {
  set.seed(79)
  # Three studies of one set with a binary trait and a covariate; the
  # variants' frequencies differ between them (v3 is the minor allele in
  # one study and the major one pooled), so per-study weights and filters
  # would treat a variant three ways.
  n <- c(150, 200, 120)
  frequencies <- rbind(c(0.01, 0.05, 0.45, 0.002, 0.2, 0.02), c(0.08, 0.01, 0.6, 0, 0.4, 0),
                       c(0.003, 0.2, 0.55, 0.004, 0.05, 0))
  genotypes <- lapply(1:3, function(s) {
    G <- sapply(frequencies[s, ], function(f) rbinom(n[s], 2, f))
    dimnames(G) <- list(sprintf("s%d_%03d", s, seq_len(n[s])), paste0("v", 1:6))
    G
  })
  x <- lapply(n, rnorm)
  traits <- Map(function(G, x, s) {
    setNames(rbinom(nrow(G), 1, plogis(-1 + 0.3 * s + 0.5 * x + 0.8 * G[, 1])), rownames(G))
  }, genotypes, x, 1:3)
  studies <- Map(function(y, G, x) {
    study_scores(y, G, x, family = "binomial", sets = list(S = colnames(G)))
  }, traits, genotypes, x)
  pooled <- do.call(rbind, genotypes)
  frequency <- colSums(pooled) / (2 * nrow(pooled))
  minor <- pmin(frequency, 1 - frequency)
  mac <- pmin(colSums(pooled), 2 * nrow(pooled) - colSums(pooled))
  # The pooled logistic model with each study's intercept and covariate
  # effect is the three studies' models: its scores and covariance are
  # the sums of theirs (v3 turned to the pooled minor allele), and under
  # its own frequencies' weights its statistics are the meta-analysis's.
  study <- rep(1:3, n)
  within <- cbind(outer(study, 2:3, `==`) * 1, outer(study, 1:3, `==`) * unlist(x))
  pooled_scores <- study_scores(unlist(traits), pooled, within, family = "binomial",
                                sets = list(S = colnames(pooled)))$sets$S
  summed <- summed_by_hand(lapply(studies, function(s) s$sets$S), rep(list(c(v3 = -1)), 3))
  turned <- c(1, 1, -1, 1, 1, 1)
  expect_equal(pooled_scores$U * turned, summed$U, tolerance = 1e-10)
  expect_equal(pooled_scores$V * outer(turned, turned), summed$V, tolerance = 1e-10)
  filters <- variant_filters(c(0.005, 0.5), 3)
  kept <- minor >= 0.005 & mac >= 3
  w <- dbeta(minor[kept], 1, 25)
  for (weights in list("auto", "beta")) {
    set.seed(80)
    expect_message(meta <- adaptive_test_meta(studies, n_null = 2000, filters = filters,
                                              weights = weights, stopping = "none"),
                   "counted on the other allele in some study, their scores turned (v3)",
                   fixed = TRUE)
    set.seed(80)
    direct <- adaptive_test(unlist(traits), pooled, within, family = "binomial",
                            sets = list(S = colnames(pooled)), method = "simulation",
                            filters = filters, n_null = 2000, weights = weights,
                            stopping = "none")
    expect_equal(unname(meta$S$statistic), unname(direct$S$statistic), tolerance = 1e-12)
  }
  variants <- attr(meta, "variants")
  expect_equal(variants$frequency, unname(minor), tolerance = 1e-15)
  expect_identical(variants$mac, unname(mac))
  expect_identical(variants$status, unname(ifelse(kept, "tested", "filtered")))
  expect_equal(variants$weight[kept], unname(w), tolerance = 1e-14)
  # With the same weights and covariance, bit for bit, the same draws and
  # p-values.
  w <- variants$weight[kept]
  set.seed(80)
  expect_bitwise(tested(meta$S), tested(adaptive_test_summary(
    list(S = summed$U[kept] * w), list(S = summed$V[kept, kept] * outer(w, w)),
    n_null = 2000, stopping = "none")$S))
})

test_that("studies are aligned to one counted allele, and variants that cannot be are dropped", {
  # One row per case: the alleles and counted-allele frequency of each study.
  cases <- data.frame(
    variant = c("same", "flipped", "strand", "strand_flipped", "ambiguous", "ambiguous_rare",
                "differ", "absent", "monomorphic"),
    counted1 = c("A", "A", "A", "A", "A", "A", "A", "C", "G"),
    other1 = c("G", "G", "C", "C", "T", "T", "G", "T", "A"),
    freq1 = c(0.2, 0.3, 0.1, 0.1, 0.45, 0.1, 0.2, 0.2, 0.1),
    counted2 = c("A", "G", "T", "G", "A", "A", "A", NA, "0"),
    other2 = c("G", "A", "G", "T", "T", "T", "C", NA, "G"),
    freq2 = c(0.25, 0.6, 0.15, 0.85, 0.4, 0.88, 0.2, NA, 0),
    sign = c(1, -1, 1, -1, NA, -1, NA, NA, -1),
    status = c("tested", "tested", "tested", "tested", "strand-ambiguous", "tested",
               "alleles differ", "tested", "tested"),
    stringsAsFactors = FALSE)
  describe <- function(rows, counted, other, freq, n) {
    data.frame(variant = cases$variant[rows], chromosome = "1", position = 100 * rows,
               counted = counted[rows], other = other[rows], frequency = freq[rows],
               allele_count = 2 * n * freq[rows], called = n, stringsAsFactors = FALSE)
  }
  in_second <- which(!is.na(cases$counted2))
  first <- pair(cases$variant, 81)
  first$variants <- describe(seq_len(nrow(cases)), cases$counted1, cases$other1, cases$freq1,
                             100L)
  second <- pair(cases$variant[in_second], 82)
  second$variants <- describe(in_second, cases$counted2, cases$other2, cases$freq2, 50L)
  expect_message(
    meta <- adaptive_test_meta(list(first, second), n_null = 1000, weights = NULL,
                               overlap = 0),
    paste("4 variant\\(s\\) counted on the other allele in some study, their scores turned",
          "\\(flipped, strand_flipped, ambiguous_rare, monomorphic\\); dropped 1",
          "strand-ambiguous variant\\(s\\).*\\(ambiguous\\); dropped 1 variant\\(s\\)",
          "whose alleles differ between studies \\(differ\\)"))
  variants <- attr(meta, "variants")
  expect_identical(variants$status, cases$status)
  expect_identical(variants$n_flipped, as.integer(cases$sign %in% -1))
  expect_identical(variants$n_studies, ifelse(is.na(cases$counted2), 1L, 2L))
  # The pooled frequency counts the first study's allele in both.
  flipped <- cases$variant == "flipped"
  expect_equal(variants$frequency[flipped], (200 * 0.3 + 100 * (1 - 0.6)) / 300)
  keep <- cases$status == "tested"
  signs <- setNames(cases$sign, cases$variant)[cases$variant[in_second]]
  signs[is.na(signs)] <- 1
  summed <- summed_by_hand(list(first, second), list(NULL, signs))
  set.seed(83)
  again <- adaptive_test_meta(list(first, second), n_null = 1000, weights = NULL, overlap = 0)
  set.seed(83)
  expect_bitwise(tested(again), tested(adaptive_test_summary(summed$U[keep],
                                                            summed$V[keep, keep],
                                                            n_null = 1000)))
})

test_that("PLINK's own minor alleles per study meta-analyse as one counted allele", {
  skip_if_not(nzchar(Sys.which("plink1.9")), "plink1.9 is not installed")
  skip_if_not_installed("snpStats")
  # Real genotypes: 300 variants of 1,000 subjects, written as one fileset,
  # and two studies of 500 cut from it by plink1.9 with its defaults (A1
  # each study's own minor allele).
  data("for.exercise", package = "snpStats", envir = environment())
  snps <- snps.10[, 1:300]
  info <- snp.support[colnames(snps), ]
  ids <- rownames(snps)
  dir <- withr::local_tempdir()
  pooled <- file.path(dir, "pooled")
  n <- length(ids)
  writing <- capture.output(snpStats::write.plink(
    pooled, snps = snps, pedigree = ids, id = ids, father = rep(0, n), mother = rep(0, n),
    sex = rep(1, n), phenotype = rep(-9, n), chromosome = rep(10, ncol(snps)),
    position = info$position, allele.1 = as.character(info$A1),
    allele.2 = as.character(info$A2)))
  study <- function(k) {
    keep <- file.path(dir, sprintf("keep%d.txt", k))
    half <- ids[if (k == 1) 1:500 else 501:1000]
    write.table(cbind(half, half), keep, quote = FALSE, row.names = FALSE, col.names = FALSE)
    out <- file.path(dir, sprintf("study%d", k))
    system2("plink1.9", c("--bfile", pooled, "--keep", keep, "--make-bed", "--freq", "--out", out),
            stdout = FALSE, stderr = FALSE)
    out
  }
  paths <- vapply(1:2, study, "")
  system2("plink1.9", c("--bfile", pooled, "--freq", "--out", pooled), stdout = FALSE,
          stderr = FALSE)
  minor <- read.table(paste0(pooled, ".frq"), header = TRUE)$A1
  bims <- lapply(paths, function(p) read.table(paste0(p, ".bim"), colClasses = "character"))
  frqs <- lapply(paths, function(p) read.table(paste0(p, ".frq"), header = TRUE))
  expect_true(any(bims[[1]]$V5 != bims[[2]]$V5))
  set.seed(85)
  # The second study's trait is noisier, so the studies' residual
  # variances differ.
  y <- setNames(rnorm(n, sd = rep(c(1, 1.6), each = 500)), ids)
  sets <- split(colnames(snps), sprintf("S%02d", rep(1:15, each = 20)))
  studies <- lapply(paths, function(p) {
    suppressMessages(study_scores(y, plink_genotypes(p), sets = sets))
  })
  # By hand: each study's scores turned where its A1 is not the pooled
  # minor allele (plink1.9 --freq of the pooled fileset); A/T and C/G
  # variants dropped where a study's minor allele frequency is above 0.4;
  # monomorphic variants, below mac = 1.
  signs <- lapply(bims, function(bim) setNames(ifelse(bim$V5 == minor, 1, -1), bim$V2))
  alleles <- paste0(info$A1, info$A2)
  ambiguous <- alleles %in% c("AT", "TA", "CG", "GC") & (frqs[[1]]$MAF > 0.4 | frqs[[2]]$MAF > 0.4)
  monomorphic <- frqs[[1]]$MAF == 0 & frqs[[2]]$MAF == 0
  summed <- lapply(names(sets), function(set) {
    s <- summed_by_hand(lapply(studies, function(st) st$sets[[set]]), signs)
    keep <- !names(s$U) %in% colnames(snps)[ambiguous | monomorphic]
    list(U = s$U[keep], V = s$V[keep, keep])
  })
  names(summed) <- names(sets)
  set.seed(84)
  expect_message(meta <- adaptive_test_meta(studies, n_null = 2000, weights = NULL),
                 sprintf("%d variant\\(s\\) counted on the other allele",
                         sum((signs[[1]] < 0 | signs[[2]] < 0) & !ambiguous & !monomorphic)))
  expect_identical(attr(meta, "variants")$variant[attr(meta, "variants")$status ==
                                                   "strand-ambiguous"],
                   colnames(snps)[ambiguous])
  set.seed(84)
  expect_bitwise(lapply(meta, tested),
                 lapply(adaptive_test_summary(lapply(summed, `[[`, "U"),
                                              lapply(summed, `[[`, "V"), n_null = 2000),
                        tested))
  # The pooled data under the studies' own null models: each study's
  # intercept, imputation and residual variance (trait and genotypes
  # divided by its residual standard deviation, so that the pooled
  # residual variance is 1), the genotypes counted in the pooled minor
  # allele: the same scores and covariance as the meta-analysis sums, and
  # under the pooled Beta(1, 25) weights the same statistics.
  G <- as(snps, "numeric")
  frequency <- colSums(G, na.rm = TRUE) / (2 * colSums(!is.na(G)))
  G[, frequency > 0.5] <- 2 - G[, frequency > 0.5]
  weights <- dbeta(pmin(frequency, 1 - frequency), 1, 25)
  halves <- split(seq_len(n), rep(1:2, each = 500))
  sd <- vapply(halves, function(rows) sqrt(sum((y[rows] - mean(y[rows]))^2) / 499), 0)
  expect_gt(sd[2] / sd[1], 1.4)
  scaled <- do.call(rbind, Map(function(rows, sd) {
    apply(G[rows, ], 2, function(g) replace(g, is.na(g), mean(g, na.rm = TRUE))) / sd
  }, halves, sd))
  within <- data.frame(second = rep(0:1, each = 500), row.names = ids)
  pooled_sets <- lapply(summed, function(s) names(s$U))
  pooled_scores <- study_scores(y / rep(sd, each = 500), scaled, within, sets = pooled_sets,
                                genotypes = FALSE)
  for (set in names(sets)) {
    expect_equal(pooled_scores$sets[[set]][c("U", "V")], summed[[set]], tolerance = 1e-10)
  }
  set.seed(86)
  pooled_test <- adaptive_test(y / rep(sd, each = 500), scaled, within, sets = pooled_sets,
                               method = "simulation", n_null = 300, stopping = "none",
                               coding = genotype_coding(genotypes = FALSE),
                               weights = weightings("equal", own = weights))
  set.seed(86)
  meta <- suppressMessages(adaptive_test_meta(studies, n_null = 300, stopping = "none"))
  # The family's weightings beta, equal against equal, own.
  for (set in names(sets)) {
    expect_equal(unname(meta[[set]]$statistic),
                 unname(pooled_test[[set]]$statistic[c(10:18, 1:9)]), tolerance = 1e-10)
  }
})

test_that("variants are matched by position when asked, and studies must share them", {
  describe <- function(p, chromosome, position, counted, other) {
    p$variants <- data.frame(variant = names(p$U), chromosome = chromosome, position = position,
                             counted = counted, other = other, frequency = 0.2,
                             allele_count = 40, called = 100L, stringsAsFactors = FALSE)
    p
  }
  rs <- describe(pair(c("rs1", "rs2", "rs3"), 86), "1", c(100, 200, 300), c("A", "C", "G"),
                 c("G", "T", "A"))
  # The same variants named by place, on "chr1", the second counted on the
  # other allele and the third on the other strand.
  places <- describe(pair(c("1:100", "1:200", "1:300"), 87), "chr1", c(100, 200, 300),
                     c("A", "T", "C"), c("G", "C", "T"))
  expect_error(adaptive_test_meta(list(rs, places), n_null = 100, weights = NULL),
               paste("share no variant of any set (matched by name): studies[[1]] names its",
                     "variants like 'rs1', studies[[2]] names its variants like '1:100'"),
               fixed = TRUE)
  renamed <- places
  names(renamed$U) <- dimnames(renamed$V)[[1]] <- dimnames(renamed$V)[[2]] <-
    renamed$variants$variant <- c("rs1", "rs2", "rs3")
  set.seed(88)
  by_position <- suppressMessages(adaptive_test_meta(list(rs, places), n_null = 500,
                                                     weights = NULL, match = "position"))
  set.seed(88)
  by_name <- suppressMessages(adaptive_test_meta(list(rs, renamed), n_null = 500,
                                                 weights = NULL))
  expect_bitwise(tested(by_position), tested(by_name))
  expect_identical(attr(by_position, "variants")$n_flipped, c(0L, 1L, 0L))
  # Two of the three variants in the second study only: named in a warning.
  part <- describe(pair(c("rs1", "rs8", "rs9"), 89), "1", c(100, 800, 900), "A", "G")
  expect_warning(adaptive_test_meta(list(rs, part), n_null = 100, weights = NULL),
                 paste("1 set(s) have less than 50% of their variants in every study that",
                       "has them ('set': 1 of 5)"),
                 fixed = TRUE)
  expect_error(adaptive_test_meta(list(rs, pair("rs1", 90)), match = "position"),
               "needs the chromosome, position and both alleles of every variant", fixed = TRUE)
})

test_that("a mixed model's scores do not depend on the kinship's scale", {
  d <- split_studies()
  n <- nrow(d$G)
  siblings <- kronecker(diag(n / 2), matrix(c(1, 0.5, 0.5, 1), 2))
  dimnames(siblings) <- list(rownames(d$G), rownames(d$G))
  # A family effect, so that the kinship's variance component is not zero.
  set.seed(91)
  y <- d$y + rep(rnorm(n / 2), each = 2)
  scores <- lapply(c(1, 2, 0.5), function(scale) {
    study_scores(y[d$half], d$G[d$half, ], d$covariates[d$half, ], sets = d$sets,
                 kinship = scale * siblings)
  })
  for (k in 2:3) expect_bitwise(scores[[k]]$sets, scores[[1]]$sets)
  # So does the individual-data test, which fits the same model.
  single <- lapply(c(1, 2), function(scale) {
    set.seed(93)
    adaptive_test(y[d$half], d$G[d$half, ], d$covariates[d$half, ], sets = d$sets["A"],
                  kinship = scale * siblings, n_null = 500)
  })
  expect_bitwise(single[[2]], single[[1]])
  # A fitted null model gives the scores of the one-step call.
  fit <- null_model(y[d$half], d$covariates[d$half, ], kinship = 2 * siblings)
  expect_bitwise(study_scores(fit, d$G[d$half, ], sets = d$sets)$sets, scores[[1]]$sets)
  expect_error(study_scores(fit, d$G[d$half, ], sets = d$sets, kinship = siblings),
               "belong(s) to the null model", fixed = TRUE)
  # Another scale fits the same model to its optimiser's precision.
  thrice <- study_scores(y[d$half], d$G[d$half, ], d$covariates[d$half, ], sets = d$sets,
                         kinship = 3 * siblings)
  expect_equal(thrice$sets, scores[[1]]$sets, tolerance = 1e-8)
  unrelated <- study_scores(y[!d$half], d$G[!d$half, ], d$covariates[!d$half, ], sets = d$sets)
  p_values <- lapply(scores, function(study) {
    set.seed(92)
    meta <- adaptive_test_meta(list(study, unrelated), n_null = 2000, stopping = "none")
    lapply(meta, `[`, c("p.value", "p.adaptive"))
  })
  expect_identical(p_values[[2]], p_values[[1]])
  expect_identical(p_values[[3]], p_values[[1]])
  # The linear model's scores: the standard score statistics, by lm().
  fit <- lm(y[d$half] ~ d$covariates[d$half, ])
  g <- d$G[d$half, d$sets$A]
  plain <- study_scores(y[d$half], d$G[d$half, ], d$covariates[d$half, ], sets = d$sets)
  expect_equal(plain$sets$A$U, drop(crossprod(g, residuals(fit))) / sigma(fit)^2,
               tolerance = 1e-10)
  expect_equal(plain$sets$A$V, crossprod(qr.resid(fit$qr, g)) / sigma(fit)^2, tolerance = 1e-10)
})

test_that("a single study tests as the individual-data test; files give what the objects give", {
  d <- split_studies()
  # The logistic model's scale is 1: the same scores and draws, bit for bit.
  scores <- study_scores(d$status, d$G, d$covariates, family = "binomial", sets = d$sets,
                         condition = c("B2", "C5"))
  set.seed(76)
  direct <- adaptive_test(d$status, d$G, d$covariates, family = "binomial", sets = d$sets,
                          method = "simulation", coding = genotype_coding(minor_allele = FALSE),
                          n_null = 2000,
                          condition = c("B2", "C5"), weights = NULL)
  set.seed(76)
  meta <- adaptive_test_meta(list(scores), n_null = 2000, weights = NULL)
  expect_bitwise(lapply(meta, tested), lapply(direct, tested))
  halves <- lapply(list(d$half, !d$half), function(rows) {
    study_scores(d$y[rows], d$G[rows, ], d$covariates[rows, ], sets = d$sets)
  })
  paths <- vapply(1:3, function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(paths))
  for (i in 1:2) expect_identical(write_study_scores(halves[[i]], paths[i]), paths[i])
  expect_bitwise(read_study_scores(paths[1]), halves[[1]])
  set.seed(77)
  from_objects <- adaptive_test_meta(halves, n_null = 2000)
  set.seed(77)
  expect_bitwise(adaptive_test_meta(paths[1:2], n_null = 2000), from_objects)
  expect_output(print(halves[[1]]), paste("Study scores: 3 set(s); 170 subjects, 2 covariate(s),",
                                          "linear null model"), fixed = TRUE)
  expect_output(print(from_objects), "meta-analysis of 2 studies", fixed = TRUE)
  # Scores of an earlier version, without their variants, are refused.
  old <- halves[[1]]
  old$format <- NULL
  old$sets <- lapply(old$sets, `[`, c("U", "V"))
  saveRDS(old, paths[3])
  for (study in list(old, paths[3])) {
    expect_error(adaptive_test_meta(list(study, halves[[2]])),
                 "run study_scores() again on the study's data and write its result",
                 fixed = TRUE)
  }
  expect_error(read_study_scores(paths[3]),
               "holds study scores of an earlier version, which record neither", fixed = TRUE)
  expect_error(study_scores(d$y, d$G, sets = d$sets, maf = c(0.01, 0.5)),
               "give maf to adaptive_test_meta()", fixed = TRUE)
})

test_that("a set the filters empty is recorded by the study and left out of its share", {
  d <- split_studies()
  d$G[d$half, d$sets$A[1:2]] <- NA
  filtered <- study_scores(d$y[d$half], d$G[d$half, ], d$covariates[d$half, ], sets = d$sets,
                           call_rate = 0.5, condition = d$sets$C)
  expect_identical(names(filtered$empty), "C")
  expect_match(filtered$empty[["C"]], "conditioned on", fixed = TRUE)
  expect_identical(rownames(filtered$sets$A$V), d$sets$A[-(1:2)])
  other <- study_scores(d$y[!d$half], d$G[!d$half, ], d$covariates[!d$half, ], sets = d$sets)
  set.seed(78)
  meta <- adaptive_test_meta(list(filtered, other), n_null = 1000, stopping = "none",
                             weights = NULL, overlap = 0)
  expect_identical(names(meta), c("A", "B", "C"))
  set.seed(78)
  alone <- adaptive_test_summary(lapply(other$sets, `[[`, "U"), lapply(other$sets, `[[`, "V"),
                                 n_null = 1000, stopping = "none")
  expect_bitwise(tested(meta$C), tested(alone$C))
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
    list(list(unnamed), "U must be named by variant"),
    list(list(c(pair, list(variants = data.frame(variant = "a")))),
         "variants must be a data frame"))
  for (case in cases) {
    expect_error(adaptive_test_meta(case[[1]], n_null = 10), case[[2]], fixed = TRUE,
                 info = case[[2]])
  }
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(pair, path)
  expect_error(adaptive_test_meta(path, n_null = 10), "does not hold study scores", fixed = TRUE)
  expect_error(read_study_scores(tempfile()), "does not exist", fixed = TRUE)
  expect_error(adaptive_test_meta(list(pair), filters = variant_filters(c(0.01, 0.5))),
               "some studies give no allele counts", fixed = TRUE)
  expect_error(adaptive_test_meta(list(pair), filters = variant_filters(call_rate = 0.9)),
               "give call_rate to study_scores()", fixed = TRUE)
})
