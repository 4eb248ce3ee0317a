# Runs the testthat suite (tests/testthat, or the directory given as the
# argument) against the installed package and ends with the plain summary
# line "N passed, N failed"; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
# The recorded snapshots are compared here; testthat skips them on CRAN.
Sys.setenv(NOT_CRAN = "true")

dir <- commandArgs(trailingOnly = TRUE)[1]
results <- as.data.frame(test_dir(
  if (is.na(dir)) "tests/testthat" else dir, package = "Tovl", load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE
))
failed <- sum(results$failed > 0 | results$error)
passed <- nrow(results) - failed
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
