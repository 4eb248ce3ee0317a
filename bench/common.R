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
  log <- suppressWarnings(system2(file.path(R.home("bin"), "R"),
                                  c("CMD", "INSTALL", "--no-test-load",
                                    paste0("--library=", file.path(dir, "lib")),
                                    file.path(dir, "src")), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(log, "status"))) {
    stop("cannot build the baseline ", revision, ":\n", paste(utils::tail(log, 5), collapse = "\n"),
         "\n(tools/install-deps.sh installs what older revisions import)")
  }
  file.path(dir, "lib")
}

# Plain simulation of all the observed score vectors (rows of `u`) at once,
# in blocks of `block` draws, one pass: per block the counts at the observed
# statistics, and the draws among each power's `keep` most extreme so far
# (all their statistics and their block), where every draw beyond a power's
# level of the smallest count lies. The reference is the share of draws
# beyond some power's level; attribute "se" is its jackknife standard error
# over the blocks, each left out in turn with its own smallest count and
# levels: the levels' own error (about 1 / sqrt(smallest count)) is most of
# it deep in the tail, where sqrt(p / n) would understate it. Attribute
# "counts" holds the per-power counts at the observed statistics. `draw`
# gives n null draws' statistics, by default simulate_null() under N(0, V),
# from the generator seeded by `seed`.
plain_tail_reference <- function(V, u, n_reference, powers, block, draw = NULL, seed = 99) {
  if (is.null(draw)) {
    factor <- t(chol(V))
    draw <- function(n) simulate_null(factor, powers, n)
  }
  observed <- abs(t(apply(u, 1, asNamespace("Tovl")$power_statistics, powers = powers)))
  n_blocks <- ceiling(n_reference / block)
  sizes <- pmin(block, n_reference - (seq_len(n_blocks) - 1) * block)
  block_counts <- array(0, c(n_blocks, nrow(u), length(powers)))
  keep <- NULL
  kept <- NULL  # candidate draws: their statistics, then their block
  set.seed(seed)
  for (b in seq_len(n_blocks)) {
    t0 <- abs(draw(sizes[b]))
    for (i in seq_len(nrow(u))) {
      block_counts[b, i, ] <- colSums(t0 >= rep(observed[i, ], each = nrow(t0)))
    }
    # Enough of each power's most extreme values for the smallest count that
    # the first block lets one expect, three times over.
    if (is.null(keep)) {
      keep <- max(1000, 3 * n_blocks * max(apply(block_counts[1, , , drop = FALSE], 2, min)))
    }
    pool <- rbind(kept, cbind(t0, b))
    at <- min(keep, nrow(pool))
    floors <- vapply(seq_along(powers), function(g) {
      -sort(-pool[, g], partial = at)[at]
    }, 0)
    kept <- pool[rowSums(pool[, seq_along(powers), drop = FALSE] >=
                           rep(floors, each = nrow(pool))) > 0, , drop = FALSE]
  }
  stats <- kept[, seq_along(powers), drop = FALSE]
  from <- kept[, length(powers) + 1L]
  share <- function(i, out) {
    counts <- colSums(block_counts[setdiff(seq_len(n_blocks), out), i, , drop = FALSE])
    smallest <- min(counts)
    if (smallest == 0) return(0)
    rows <- from != out
    levels <- vapply(seq_along(powers), function(g) {
      x <- stats[rows, g]
      stopifnot(smallest <= length(x))
      -sort(-x, partial = smallest)[smallest]
    }, 0)
    sum(rowSums(stats[rows, , drop = FALSE] >= rep(levels, each = sum(rows))) > 0) /
      sum(sizes[setdiff(seq_len(n_blocks), out)])
  }
  stopifnot(max(apply(colSums(block_counts), 1, min)) <= keep)
  ref <- vapply(seq_len(nrow(u)), share, 0, out = 0L)
  without <- vapply(seq_len(n_blocks), function(out) {
    vapply(seq_len(nrow(u)), share, 0, out = out)
  }, numeric(nrow(u)))
  without <- matrix(without, nrow(u))
  attr(ref, "se") <- sqrt((n_blocks - 1) / n_blocks *
                            rowSums((without - rowMeans(without))^2))
  attr(ref, "counts") <- colSums(block_counts)
  ref
}
