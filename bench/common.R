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

# Plain simulation of all the observed score vectors (rows of `u`) at once,
# in blocks of `block` draws: per-power counts at the observed statistics,
# then the draws beyond any power's level of the smallest count.
plain_tail_reference <- function(V, u, n_reference, powers, block) {
  factor <- t(chol(V))
  observed <- abs(t(apply(u, 1, asNamespace("Tovl")$power_statistics, powers = powers)))
  passes <- function(visit) {
    set.seed(99)
    for (b in seq_len(ceiling(n_reference / block))) {
      visit(abs(simulate_null(factor, powers, min(block, n_reference - (b - 1) * block))))
    }
  }
  counts <- matrix(0, nrow(u), length(powers))
  keep <- NULL
  top <- NULL
  passes(function(t0) {
    for (i in seq_len(nrow(u))) {
      counts[i, ] <<- counts[i, ] + colSums(t0 >= rep(observed[i, ], each = nrow(t0)))
    }
    # The most extreme values of each power, enough for the smallest count
    # that the first block lets one expect, three times over.
    if (is.null(top)) {
      keep <<- max(1000, 3 * ceiling(n_reference / block) * max(apply(counts, 1, min)))
    }
    top <<- apply(rbind(top, t0), 2, function(x) {
      sort(x, decreasing = TRUE, method = "radix")[seq_len(min(keep, length(x)))]
    })
  })
  smallest <- apply(counts, 1, min)
  stopifnot(max(smallest) <= keep)
  levels <- t(vapply(smallest, function(m) {
    vapply(seq_along(powers), function(g) if (m == 0) Inf else top[m, g], 0)
  }, numeric(length(powers))))
  hits <- numeric(nrow(u))
  passes(function(t0) {
    for (i in seq_len(nrow(u))) {
      hits[i] <<- hits[i] + sum(rowSums(t0 >= rep(levels[i, ], each = nrow(t0))) > 0)
    }
  })
  hits / n_reference
}
