# Mistakes a new user makes get a message that says what to do, and the
# inputs that once failed now work.

test_that("common mistakes get a message that says what to do", {
  local_edition(3)
  d <- tovl_example
  frame <- data.frame(age = d$covariates[, 1], sex = d$covariates[, 2])
  case <- factor(ifelse(d$status == 1, "case", "control"))
  sets <- split(colnames(d$G), d$genes)
  expect_snapshot(error = TRUE, adaptive_test(case, d$G, frame, n_null = 10))
  expect_snapshot(error = TRUE, adaptive_test(as.character(case), d$G, frame, n_null = 10))
  expect_snapshot(error = TRUE, adaptive_test(d$y, d$G, c("age", "sex"), n_null = 10))
  expect_snapshot(error = TRUE, adaptive_test(d$y, as.data.frame(d$G), frame, n_null = 10,
                                              sets = sets))
  expect_snapshot(error = TRUE, adaptive_test(d$y, as.data.frame(d$G), frame, n_null = 10))
  scan <- adaptive_test_summary(list(a = 1:2, b = 2:1), diag(2), n_null = 100)
  expect_snapshot(error = TRUE, as.data.frame(scan, adjust = "holmes"))
})

test_that("a fileset is opened by its prefix or any of its files, and found after setwd()", {
  skip_if_not_installed("snpStats")
  prefix <- example_plink()
  geno <- plink_genotypes(prefix)
  for (file in paste0(prefix, c(".bed", ".bim", ".fam"))) {
    expect_identical(plink_genotypes(file), geno)
  }
  # Opened by a relative path, then tested from another folder.
  owd <- setwd(dirname(prefix))
  relative <- plink_genotypes(paste0(basename(prefix), ".bim"))
  setwd(tempdir())
  on.exit(setwd(owd))
  d <- tovl_example
  y <- setNames(d$y, geno$subjects)
  sets <- split(geno$variants, d$genes)
  set.seed(12)
  moved <- adaptive_test(y, relative, d$covariates, n_null = 100, sets = sets)
  setwd(owd)
  set.seed(12)
  expect_identical(moved, adaptive_test(y, geno, d$covariates, n_null = 100, sets = sets))
})
