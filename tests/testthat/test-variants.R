# Per-variant results of a scan: each variant's single-variant score test
# beside its set, against score tests computed here from the fits of lm()
# and glm(), and against glm()'s own Rao score test.

# The single-variant score test of each column of the coded genotypes `g`
# from lm() or glm() fits of the null model.
reference_variant_tests <- function(y, X, g, family) {
  if (family == "gaussian") {
    null <- stats::lm.fit(X, y)
    sigma2 <- sum(null$residuals^2) / null$df.residual
    U <- drop(crossprod(g, null$residuals))
    V <- sigma2 * apply(g, 2, function(v) sum(stats::lm.fit(X, v)$residuals^2))
  } else {
    null <- stats::glm.fit(X, y, family = stats::binomial())
    w <- null$fitted.values * (1 - null$fitted.values)
    U <- drop(crossprod(g, y - null$fitted.values))
    V <- apply(g, 2, function(v) {
      xv <- crossprod(X, w * v)
      sum(w * v^2) - drop(crossprod(xv, solve(crossprod(X, w * X), xv)))
    })
  }
  list(U = U, V = V, z = U / sqrt(V), p = 2 * pnorm(-abs(U / sqrt(V))))
}

test_that("per-variant score tests are those computed from lm() and glm() fits", {
  set.seed(81)
  prefix <- example_plink()
  G <- plink_genotypes(prefix)
  calls <- read_bed_reference(prefix)
  n <- nrow(calls)
  age <- rnorm(n)
  traits <- list(gaussian = age + rnorm(n), binomial = rbinom(n, 1, plogis(-1 + age)))
  variants <- colnames(calls)
  sets <- list(a = variants[1:4], b = variants[3:7])
  bim <- utils::read.table(paste0(prefix, ".bim"))
  for (family in names(traits)) {
    y <- stats::setNames(traits[[family]], rownames(calls))
    scan <- adaptive_test(y, G, age, family = family, sets = sets, n_null = 100,
                          per_variant = TRUE, method = "simulation")
    table <- as.data.frame(scan, level = "variant")
    expect_identical(table$set, rep(c("a", "b"), c(4, 5)))
    expect_identical(table$variant, unlist(sets, use.names = FALSE))
    expect_identical(table$position, as.numeric(bim$V4[match(table$variant, bim$V2)]))
    # The coded genotypes by hand: minor-allele counts, missing calls
    # imputed by the mean.
    raw <- calls[, table$variant]
    flip <- colMeans(raw, na.rm = TRUE) > 1
    coded <- sweep(raw, 2, ifelse(flip, -1, 1), "*") + rep(ifelse(flip, 2, 0), each = n)
    for (j in seq_len(ncol(coded))) coded[is.na(coded[, j]), j] <- mean(coded[, j], na.rm = TRUE)
    expect_identical(table$flipped, unname(flip))
    expect_equal(table$mac, unname(colSums(coded * !is.na(raw))))
    expect_equal(table$maf, unname(colSums(coded * !is.na(raw)) / (2 * colSums(!is.na(raw)))))
    reference <- reference_variant_tests(traits[[family]], cbind(1, age), coded, family)
    for (field in c("U", "V", "z", "p")) {
      expect_equal(table[[field]], unname(reference[[field]]), tolerance = 1e-10,
                   info = paste(family, field))
    }
  }
  # glm()'s Rao score test of one variant gives z^2, up to the convergence
  # of glm()'s iterations.
  y <- traits$binomial
  j <- 5
  rao <- anova(glm(y ~ age, family = binomial()), glm(y ~ age + coded[, j], family = binomial()),
               test = "Rao")$Rao[2]
  expect_equal(table$z[j]^2, rao, tolerance = 1e-4)
})

test_that("per-variant tables need the option, and change no set result", {
  d <- tovl_example
  sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
  set.seed(82)
  plain <- adaptive_test(d$y, sets, d$covariates, n_null = 200)
  expect_error(as.data.frame(plain, level = "variant"), "run it with per_variant = TRUE")
  set.seed(82)
  with_variants <- adaptive_test(d$y, sets, d$covariates, n_null = 200, per_variant = TRUE)
  expect_identical(as.data.frame(with_variants), as.data.frame(plain))
  table <- as.data.frame(with_variants, level = "variant")
  expect_identical(nrow(table), ncol(d$G))
  expect_true(all(is.na(table$position)))
})
