# Progress of a scan in a non-interactive R process (Rscript, as batch jobs
# run): printed on the standard error by default, silenced by
# scan_control(progress = FALSE) or the option Tovl.progress.

test_that("a scan under Rscript prints its progress on the standard error unless silenced", {
  skip_under_checkers()
  script <- tempfile(fileext = ".R")
  out <- tempfile()
  err <- tempfile()
  on.exit(unlink(c(script, out, err)))
  scan <- paste("invisible(adaptive_test(d$y, d$G, d$covariates, n_null = 100,",
                "sets = split(colnames(d$G), d$genes)%s))")
  cases <- c(default = "", silenced = ", control = scan_control(progress = FALSE)",
             option = "", forced = ", control = scan_control(progress = TRUE)")
  lines <- c(sprintf(".libPaths(c('%s', .libPaths()))", dirname(find.package("Tovl"))),
             "library(Tovl)", "d <- tovl_example")
  for (case in names(cases)) {
    if (case == "option") lines <- c(lines, "options(Tovl.progress = FALSE)")
    lines <- c(lines, sprintf("message('case %s')", case), sprintf(scan, cases[[case]]))
  }
  writeLines(lines, script)
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = out,
                    stderr = err)
  expect_identical(status, 0L)
  printed <- readLines(err)
  expect_identical(readLines(out), character())
  progress <- "^Scan: 3 of 3 sets done \\(100%\\), [0-9]+s elapsed$"
  # The lines after each case's marker, up to the next.
  case_of <- cumsum(startsWith(printed, "case "))
  after <- split(printed, case_of)
  names(after) <- vapply(after, `[`, "", 1L)
  expect_identical(names(after), paste("case", names(cases)))
  shown <- vapply(after, function(x) sum(grepl(progress, x)), 0L)
  expect_identical(unname(shown), c(1L, 0L, 0L, 1L), info = paste(printed, collapse = "\n"))
})
