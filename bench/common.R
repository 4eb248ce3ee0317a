# Pieces the benchmark scripts share: the tests' loader of compiled fixtures
# (load_fixture), which builds the baselines under bench/fixtures/, and the
# build of the package at an earlier revision (baseline_library).
source(file.path("tests", "testthat", "helper-fixtures.R"))

# The library holding the package as built from `revision`'s tree under
# `dir` (a new folder), for runs side by side with the current build.
baseline_library <- function(revision, dir) {
  dir.create(file.path(dir, "src"), recursive = TRUE)
  dir.create(file.path(dir, "lib"))
  system(sprintf("git archive %s | tar -x -C %s", shQuote(revision),
                 shQuote(file.path(dir, "src"))))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--no-test-load",
                      paste0("--library=", file.path(dir, "lib")),
                      file.path(dir, "src")), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("cannot build the baseline ", revision)
  file.path(dir, "lib")
}
