# The whole powers 2..8 without pow: (1) the library's kernel against the C
# library's pow on TOVL_POW_ARGUMENTS random arguments per power (default
# 1e9) across all magnitudes and again where the powers lie in
# [2^-26, 2^26], on 4 threads, and a tenth of them through the path without
# fused multiply-add; (2) Tovl_calcT0sim and
# Tovl_calcT0simM2 on one thread, side by side with a build of the baseline
# revision TOVL_BASELINE (default: the one before the whole powers), which
# calls pow for every term:
# the two builds alternate within each repeat, and each pair of results
# must be identical. Writes bench/results/pow.csv.
suppressPackageStartupMessages(library(Tovl))
source("bench/common.R")

cat(sprintf("cores: %d (parallel::detectCores())\n", parallel::detectCores()))

per_power <- as.numeric(Sys.getenv("TOVL_POW_ARGUMENTS", "1e9"))
checker <- load_fixture(file.path("bench", "fixtures", "whole_powers_check.cpp"),
                        include = normalizePath("src"), cxxflags = "-ffp-contract=off")
for (range in c("all magnitudes", "powers in [2^-26, 2^26]")) {
  for (path in c("dispatched", "without FMA")) {
    n <- if (path == "dispatched") per_power else per_power / 10
    elapsed <- system.time(
      mismatches <- .C(getNativeSymbolInfo("check_whole_powers", checker), n, 4L,
                       as.integer(path != "dispatched"),
                       as.integer(range != "all magnitudes"), out = double(7))$out
    )[3]
    cat(sprintf("%s, %s: powers 2..8, %.3g arguments each: %s mismatches with pow (%.0f s)\n",
                range, path, n, paste(mismatches, collapse = " "), elapsed))
  }
}

# The baseline build, from the revision's tree, in a library of its own.
base_lib <- baseline_library(Sys.getenv("TOVL_BASELINE", "1a318ef"), tempfile("tovl-baseline"))

cases <- list(
  Tovl_calcT0sim = paste(
    "codes8 <- c(1, 2, 3, 4, 5, 6, 8, 0)",
    "run <- function() .Call('Tovl_calcT0sim', diag(20) + 0.1, matrix(codes8),",
    "                        200000L, PACKAGE = 'Tovl')", sep = "\n"),
  Tovl_calcT0sim_power2 = paste(
    "run <- function() .Call('Tovl_calcT0sim', diag(20) + 0.1, matrix(2),",
    "                        400000L, PACKAGE = 'Tovl')", sep = "\n"),
  Tovl_calcT0simM2 = paste(
    "codes8 <- c(1, 2, 3, 4, 5, 6, 8, 0)",
    "left <- t(chol(matrix(0.3, 20, 20) + diag(0.7, 20)))",
    "run <- function() .Call('Tovl_calcT0simM2', left, diag(10), matrix(codes8),",
    "                        matrix(c(1, 2, 3, 4)), 20000L, 0L, matrix(1, 1, 32),",
    "                        PACKAGE = 'Tovl')", sep = "\n")
)

# Seconds of one run in a fresh R with the package from `lib`, and a file
# holding its result.
timed_run <- function(lib, setup) {
  result <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c('%s', .libPaths()))", lib),
               "suppressPackageStartupMessages(library(Tovl))",
               "options(Tovl.threads = 1)", setup, "set.seed(1)",
               "seconds <- system.time(value <- run())[['elapsed']]",
               sprintf("saveRDS(value, '%s')", result), "cat(seconds, '\\n')"),
             script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  list(seconds = as.numeric(out[length(out)]), value = readRDS(result))
}

repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "5"))
libs <- c(pow = base_lib, whole = .libPaths()[1])
rows <- list()
for (name in names(cases)) {
  seconds <- matrix(NA_real_, repeats, 2, dimnames = list(NULL, names(libs)))
  for (r in seq_len(repeats)) {
    runs <- lapply(libs, timed_run, setup = cases[[name]])
    if (!identical(runs$pow$value, runs$whole$value)) stop(name, ": results differ")
    seconds[r, ] <- vapply(runs, function(x) x$seconds, 0)
  }
  rows[[name]] <- data.frame(routine = name, pow_s = median(seconds[, "pow"]),
                             whole_s = median(seconds[, "whole"]),
                             speedup = median(seconds[, "pow"] / seconds[, "whole"]))
}
table <- do.call(rbind, rows)
rownames(table) <- NULL
print(table, digits = 3)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(table, file.path("bench", "results", "pow.csv"), row.names = FALSE)
