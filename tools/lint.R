# The R style check (make lint): lintr with the settings of .lintr over the
# package's R code, its tests, benchmarks, data scripts and demo. Prints
# every lint and fails when there is one. The settings keep the house style:
# lines up to 100 characters; statistical names (U, V, G), S3 method names
# with dots, one-line bodies without braces and `{ a; b }` in tests are
# fine; usage and complexity are left to review.
dirs <- c("R", "tests", "bench", "data-raw", "tools", "demo")
n <- 0L
for (dir in dirs) {
  lints <- lintr::lint_dir(dir, pattern = "(?i)[.]r$")
  if (length(lints) > 0) print(lints)
  n <- n + length(lints)
}
cat(n, "lints\n")
quit(status = if (n > 0L) 1L else 0L)
