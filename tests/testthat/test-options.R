# The options of adaptive_test(): weights per feature ("beta" or given),
# standardised scores, covariates as a data frame or formula, and subjects
# with missing values.

# A small study with an age and a sex covariate, as a data frame too.
option_study <- function(n = 60, m = 4) {
  age <- round(rnorm(n, 50, 10))
  sex <- sample(c("f", "m"), n, replace = TRUE)
  list(y = rnorm(n) + 0.02 * age, G = matrix(rbinom(n * m, 2, 0.2), n), age = age, sex = sex,
       frame = data.frame(age = age, sex = sex, stringsAsFactors = FALSE))
}

# Two fits from the same seed, settings aside.
expect_same_test <- function(a, b, ...) {
  a$settings <- b$settings <- NULL
  expect_identical(a, b, ...)
}

test_that("weights of one change nothing, and beta weights are the Beta density", {
  set.seed(61)
  d <- option_study()
  for (method in c("permutation", "simulation")) {
    set.seed(62)
    plain <- adaptive_test(d$y, d$G, d$age, method = method, n_null = 40, weights = NULL)
    set.seed(62)
    ones <- adaptive_test(d$y, d$G, d$age, method = method, n_null = 40, weights = rep(1, 4))
    expect_same_test(plain, ones, info = method)
    maf <- colMeans(d$G) / 2
    w <- dbeta(pmin(maf, 1 - maf), 1, 25)
    set.seed(62)
    beta <- adaptive_test(d$y, d$G, d$age, method = method, n_null = 40, weights = "beta")
    set.seed(62)
    by_hand <- adaptive_test(d$y, sweep(d$G, 2, w, "*"), d$age, method = method, n_null = 40,
                             weights = NULL,
                             coding = genotype_coding(genotypes = FALSE))
    # The features by hand are not genotypes, so they report no allele counts.
    beta[c("mac", "n_carriers")] <- by_hand[c("mac", "n_carriers")] <- NULL
    expect_same_test(beta, by_hand, info = method)
    set.seed(62)
    shaped <- adaptive_test(d$y, d$G, d$age, method = method, n_null = 40, weights = "beta",
                            beta_shape1 = 0.5, beta_shape2 = 0.5)
    expect_equal(shaped$scores, ones$scores * dbeta(pmin(maf, 1 - maf), 0.5, 0.5),
                 tolerance = 1e-12)
  }
})

test_that("standardised scores are the z-scores U_j / sqrt(V_jj)", {
  set.seed(63)
  d <- option_study()
  X <- cbind(1, d$age)
  r <- lm.fit(X, d$y)$residuals
  sigma2 <- sum(r^2) / (nrow(X) - 2)
  V <- sigma2 * (t(d$G) %*% d$G - t(d$G) %*% X %*% solve(crossprod(X), t(X) %*% d$G))
  z <- drop(crossprod(d$G, r)) / sqrt(diag(V))
  fit <- adaptive_test(d$y, d$G, d$age, powers = c(1, 2, Inf), n_null = 40,
                       standardize = TRUE, method = "simulation", weights = NULL)
  expect_equal(fit$scores, z, tolerance = 1e-10)
  expect_equal(unname(fit$statistic), c(sum(z), sum(z^2), max(abs(z))), tolerance = 1e-10)
  # The null z-scores have unit variance: sum(Z^2) has mean m.
  fit <- adaptive_test(d$y, d$G, d$age, powers = 2, n_null = 4000, standardize = TRUE,
                       method = "simulation", weights = NULL)
  expect_lt(abs(mean(fit$null) - 4), 4 * sqrt(8 / 4000))
  weighted <- adaptive_test(d$y, d$G, d$age, powers = 1, n_null = 10, standardize = TRUE,
                            weights = c(1, 2, 3, 4))
  expect_equal(weighted$scores, z * (1:4), tolerance = 1e-10)
  # A monomorphic feature gets weight 0 rather than an infinite one.
  flat <- adaptive_test(d$y, cbind(d$G, 0), d$age, powers = 1, n_null = 10,
                        standardize = TRUE, weights = NULL,
                        filters = variant_filters(mac = 0))
  expect_identical(flat$scores[5], 0)
  expect_equal(flat$scores[1:4], z, tolerance = 1e-10)
})

test_that("data-frame and formula covariates equal the numeric matrix", {
  set.seed(64)
  d <- option_study()
  numeric <- cbind(d$age, d$sex == "m")
  frame <- data.frame(y = d$y, d$frame)
  for (method in c("permutation", "simulation")) {
    set.seed(65)
    by_matrix <- adaptive_test(d$y, d$G, numeric, method = method, n_null = 30)
    set.seed(65)
    expect_identical(adaptive_test(d$y, d$G, d$frame, method = method, n_null = 30), by_matrix)
    set.seed(65)
    expect_identical(adaptive_test(y ~ age + sex, d$G, data = frame, method = method,
                                   n_null = 30), by_matrix)
  }
  # Without data, the formula's variables come from where it was written.
  trait <- d$y
  age <- d$age
  set.seed(65)
  by_age <- adaptive_test(d$y, d$G, d$age, n_null = 30)
  set.seed(65)
  expect_identical(adaptive_test(trait ~ age, d$G, n_null = 30), by_age)
})

test_that("subjects with a missing trait or covariate are dropped, with a message", {
  set.seed(66)
  d <- option_study()
  d$y[3] <- NA
  d$frame$age[c(5, 9)] <- NA
  kept <- -c(3, 5, 9)
  complete <- cbind(d$age, d$sex == "m")[kept, ]
  set.seed(67)
  expect_message(fit <- adaptive_test(d$y, d$G, d$frame, n_null = 30),
                 "dropping 3 subject(s) with a missing trait or covariate", fixed = TRUE)
  set.seed(67)
  expect_identical(fit, adaptive_test(d$y[kept], d$G[kept, ], complete, n_null = 30))
  set.seed(67)
  expect_message(by_formula <- adaptive_test(y ~ age + sex, d$G, n_null = 30,
                                             data = data.frame(y = d$y, d$frame)))
  expect_identical(by_formula, fit)
  age <- d$age
  age[5] <- NA
  set.seed(67)
  expect_message(adaptive_test(d$y, d$G, age, n_null = 30), "dropping 2 subject(s)", fixed = TRUE)
  expect_error(adaptive_test(d$y, d$G, d$frame, na_action = "fail"),
               "3 subject(s) have a missing trait or covariate (na_action = \"fail\")",
               fixed = TRUE)
})

test_that("the options refuse bad values with a message naming them", {
  d <- list(y = rnorm(10), G = matrix(rbinom(20, 2, 0.5), 10))
  refusals <- list(
    list(quote(adaptive_test(d$y, d$G, weights = 1:3)),
         "weights must have one entry per feature (2)"),
    list(quote(adaptive_test(d$y, d$G, weights = c(1, -1))),
         "weights must be finite and not negative"),
    list(quote(adaptive_test(d$y, d$G, weights = "flat")),
         "weights must be \"auto\", \"beta\", NULL (none) or a numeric vector"),
    list(quote(adaptive_test(d$y, d$G, weights = "beta", beta_shape2 = 0)),
         "beta_shape2 must be one positive finite number"),
    list(quote(adaptive_test(d$y, d$G, standardize = NA)), "standardize must be TRUE or FALSE"),
    list(quote(adaptive_test(d$y, matrix(1, 10, 2), standardize = TRUE)),
         "no feature varies after adjusting for the covariates"),
    list(quote(adaptive_test(y ~ 1, d$G, covariates = 1:10, data = d)),
         "give covariates in the formula or in covariates, not both")
  )
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("the coding and filter arguments of before give the option objects' results", {
  d <- tovl_example
  G <- d$G
  G[c(3, 9), 2] <- NA
  sets <- split(colnames(G), d$genes)
  run <- function(...) {
    set.seed(64)
    adaptive_test(d$y, G, d$covariates, n_null = 200, sets = sets, ...)
  }
  cases <- list(
    list(old = list(maf = c(0.01, 0.5), mac = 3), new = list(filters = variant_filters(
      maf = c(0.01, 0.5), mac = 3))),
    list(old = list(call_rate = 0.999), new = list(filters = variant_filters(call_rate = 0.999))),
    list(old = list(minor_allele = FALSE), new = list(coding = genotype_coding(
      minor_allele = FALSE))),
    list(old = list(genotypes = FALSE, weights = NULL),
         new = list(coding = genotype_coding(genotypes = FALSE), weights = NULL)))
  for (case in cases) {
    expect_message(old <- do.call(run, case$old), "is kept for this release only: give")
    expect_identical(old, do.call(run, case$new))
  }
  expect_message(expect_error(run(missing = "error"), "missing genotype"),
                 "missing = is kept for this release only: give coding = genotype_coding")
  expect_error(run(coding = genotype_coding(missing = "error")), "missing genotype")
  expect_false(identical(run(filters = variant_filters(maf = c(0.01, 0.5))), run()))
})

test_that("the option objects check their values and say what they hold", {
  expect_error(variant_filters(maf = c(0.2, 0.1)), "maf must be a range")
  expect_error(variant_filters(mac = -1), "mac must be one number, at least 0")
  expect_error(genotype_coding(genotypes = "yes"), "genotypes must be NA")
  expect_error(genotype_coding(missing = "zero"), "should be one of")
  expect_error(adaptive_test(rnorm(10), matrix(0, 10, 2), filters = list(maf = c(0, 0.1))),
               "filters must be a variant_filters\\(\\) setting")
  expect_output(print(variant_filters(maf = c(0.01, 0.5), mac = 3)),
                "minor allele frequency in [0.01, 0.5], minor allele count >= 3", fixed = TRUE)
  expect_output(print(genotype_coding(minor_allele = FALSE)),
                "Genotype coding: genotypes when every value lies in [0, 2], counted as given",
                fixed = TRUE)
})
