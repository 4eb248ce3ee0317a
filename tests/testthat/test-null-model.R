# null_model(): the null model fitted once and tested anywhere, with the
# results of the one-step call; kept by saveRDS() for another session; its
# subjects matched to those of each genotype source; its printout.

# 60 subjects in nuclear families with IDs, a covariate, a quantitative and
# a binary trait, and 12 variants on two "chromosomes" of 6.
null_fixture <- function() {
  set.seed(33)
  families <- nuclear_families(12)
  n <- length(families$family)
  ids <- sprintf("s%02d", seq_len(n))
  G <- family_genotypes(families, rep(c(0.05, 0.2, 0.4), 4))
  dimnames(G) <- list(ids, sprintf("v%02d", 1:12))
  age <- rnorm(n)
  pheno <- data.frame(iid = ids, age = age,
                      q = age + G[, 2] + family_effects(families, 0.5) + rnorm(n),
                      b = rbinom(n, 1, plogis(-0.5 + age + family_effects(families, 3))))
  K <- families$K
  dimnames(K) <- list(ids, ids)
  list(G = G, pheno = pheno, K = K,
       sets = list(chr1 = list(a = 1:3, b = 4:6), chr2 = list(c = 7:9, d = 10:12)))
}

test_that("a fitted model gives the one-step call's results and generator state", {
  d <- null_fixture()
  cases <- list(linear = list(formula = q ~ age, family = "gaussian", kinship = NULL),
                logistic = list(formula = b ~ age, family = "binomial", kinship = NULL),
                mixed = list(formula = q ~ age, family = "gaussian", kinship = d$K),
                mixed_logistic = list(formula = b ~ age, family = "binomial", kinship = d$K))
  sets <- unlist(unname(d$sets), recursive = FALSE)
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- null_model(case$formula, data = d$pheno, id = "iid", family = case$family,
                      kinship = case$kinship)
    set.seed(7)
    two_step <- adaptive_test(fit, d$G, sets = sets, n_null = 200, stopping = "none")
    after_two <- .Random.seed
    set.seed(7)
    one_step <- adaptive_test(case$formula, d$G, data = d$pheno, id = "iid",
                              family = case$family, kinship = case$kinship, sets = sets,
                              n_null = 200, stopping = "none")
    expect_identical(two_step, one_step, info = name)
    expect_identical(after_two, .Random.seed, info = name)
    expect_identical(two_step[[1]]$settings$model, fit$label, info = name)
  }
})

test_that("a mixed model saved once tests each chromosome in a fresh session", {
  d <- null_fixture()
  fit <- null_model(q ~ age, data = d$pheno, id = "iid", kinship = d$K)
  dir <- withr::local_tempdir()
  saveRDS(fit, file.path(dir, "fit.rds"))
  saveRDS(d$G, file.path(dir, "G.rds"))
  saveRDS(d$sets, file.path(dir, "sets.rds"))
  job <- file.path(dir, "job.R")
  writeLines(c(
    "chromosome <- commandArgs(trailingOnly = TRUE)[1]",
    "dir <- dirname(commandArgs(trailingOnly = TRUE)[2])",
    "suppressPackageStartupMessages(library(Tovl))",
    "fit <- readRDS(file.path(dir, 'fit.rds'))",
    "set.seed(match(chromosome, c('chr1', 'chr2')))",
    "scan <- adaptive_test(fit, readRDS(file.path(dir, 'G.rds')), n_null = 300,",
    "                      sets = readRDS(file.path(dir, 'sets.rds'))[[chromosome]])",
    "saveRDS(list(scan = scan, seed = .Random.seed),",
    "        file.path(dir, paste0(chromosome, '.rds')))"), job)
  rscript <- file.path(R.home("bin"), "Rscript")
  for (k in 1:2) {
    chromosome <- names(d$sets)[k]
    status <- system2(rscript, c(shQuote(job), chromosome, shQuote(job)),
                      env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
    expect_identical(status, 0L)
    saved <- readRDS(file.path(dir, paste0(chromosome, ".rds")))
    set.seed(k)
    one_step <- adaptive_test(q ~ age, d$G, data = d$pheno, id = "iid", kinship = d$K,
                              n_null = 300, sets = d$sets[[chromosome]])
    expect_identical(saved$scan, one_step, info = chromosome)
    expect_identical(saved$seed, .Random.seed, info = chromosome)
  }
})

test_that("the model's subjects are read from any source holding them, in any order", {
  d <- null_fixture()
  fit <- null_model(q ~ age, data = d$pheno[1:50, ], id = "iid")
  set.seed(3)
  in_order <- adaptive_test(fit, d$G[1:50, 1:3], n_null = 100)
  # More subjects, in another order: the extra ones dropped with a message.
  shuffled <- d$G[sample(nrow(d$G)), ]
  set.seed(3)
  expect_message(other <- adaptive_test(fit, shuffled[, 1:3], n_null = 100),
                 "dropping 6 subject\\(s\\) of G not in the null model")
  expect_identical(other, in_order)
  # Fitted to the subjects of G, in G's order, as the one-step call fits.
  on_g <- null_model(q ~ age, data = d$pheno, id = "iid", G = shuffled)
  set.seed(3)
  one_step <- adaptive_test(q ~ age, shuffled[, 1:3], data = d$pheno, id = "iid", n_null = 100)
  set.seed(3)
  expect_identical(adaptive_test(on_g, shuffled[, 1:3], n_null = 100), one_step)
  expect_identical(on_g$subjects, rownames(shuffled))
  expect_error(adaptive_test(fit, d$G[-5, 1:3]),
               "1 of the null model's 50 subjects are not in G \\(the first: 's05'\\)")
})

test_that("a fitted model refuses the model's arguments and routes it cannot draw", {
  d <- null_fixture()
  fit <- null_model(q ~ age, data = d$pheno, id = "iid", kinship = d$K)
  expect_error(adaptive_test(fit, d$G[, 1:3], covariates = d$pheno$age),
               "covariates belong\\(s\\) to the null model")
  expect_error(adaptive_test(fit, d$G[, 1:3], family = "binomial", kinship = d$K),
               "family, kinship belong\\(s\\) to the null model")
  expect_error(adaptive_test(fit, d$G[, 1:3], method = "permutation"),
               "method = \"permutation\" is not valid with a kinship")
  expect_error(null_model(q ~ age, data = d$pheno, id = "iid", condition = "v01"),
               "give it to null_model\\(\\) as G")
  # A conditioning matrix's missing calls: imputed, or refused by the coding.
  partly <- d$G[, 1, drop = FALSE]
  partly[2, 1] <- NA
  expect_error(null_model(q ~ age, data = d$pheno, id = "iid", condition = partly,
                          coding = genotype_coding(missing = "error")), "1 missing genotype")
  expect_identical(null_model(q ~ age, data = d$pheno, id = "iid", condition = partly)$condition,
                   list(n = 1L, variants = "v01"))
  conditioned <- null_model(q ~ age, data = d$pheno, id = "iid", condition = "v01", G = d$G)
  test <- adaptive_test(conditioned, d$G, sets = list(a = 1:3), n_null = 50)
  expect_identical(test[[1]]$conditioned_out, "v01")
})

test_that("the fitted components are those of the model's own arithmetic", {
  d <- null_fixture()
  linear <- null_model(q ~ age, data = d$pheno, id = "iid")
  ols <- lm(q ~ age, data = d$pheno)
  expect_equal(linear$components[["sigma2"]], sum(residuals(ols)^2) / ols$df.residual,
               tolerance = 1e-12)
  mixed <- null_model(b ~ age, data = d$pheno, id = "iid", family = "binomial", kinship = d$K)
  tau <- mixed$components[["tau"]]
  expect_identical(mixed$components[["h2"]], tau / (tau + pi^2 / 3))
  expect_identical(mixed$n_cases, as.integer(sum(d$pheno$b)))
  expect_identical(mixed$kinship, list(n_subjects = nrow(d$pheno), n_families = 12L,
                                       h2 = mixed$components[["h2"]]))
})

test_that("the printout names the model, its subjects and components", {
  d <- null_fixture()
  pheno <- d$pheno
  pheno$age[3] <- NA
  expect_snapshot({
    print(null_model(q ~ age, data = pheno, id = "iid"))
    print(null_model(q ~ age, data = pheno, id = "iid", kinship = d$K))
    print(null_model(b ~ age, data = pheno, id = "iid", family = "binomial", kinship = d$K))
    print(null_model(b ~ age, data = d$pheno, id = "iid", family = "binomial",
                     G = d$G[-(1:4), ], condition = c("v01", "v02")))
  })
})
