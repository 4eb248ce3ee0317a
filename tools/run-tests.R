# Runs the testthat suite against the installed package and ends with the
# plain summary line "N passed, N failed"; exits non-zero on any failure.
suppressPackageStartupMessages(library(testthat))
# Snapshot tests skip on CRAN; this suite is not CRAN.
Sys.setenv(NOT_CRAN = "true")

results <- as.data.frame(test_dir(
  "tests/testthat", package = "Tovl", load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE), stop_on_failure = FALSE
))
failed <- sum(results$failed > 0 | results$error)
passed <- nrow(results) - failed
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
