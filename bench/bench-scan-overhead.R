# The R side of a scan, side by side with a build of the baseline revision
# TOVL_BASELINE (default main; TOVL_BASELINE_LIB names a library that holds
# it already), each scan in a fresh R process, the two builds alternating:
# (1) a simulation scan of 2,000 null sets of 5 to 10 variants from a PLINK
# fileset, n = 2,000, early stopping, one worker and one thread, profiled:
# time per set and the share spent in the package's compiled routines;
# (2) a permutation scan of 200 of these sets: time per permutation;
# (3) plan(multisession, workers = 4) against plan(multicore, workers = 4)
# on the 2,000-set scan and on 400 sets held as one 2,000 x 3,000 matrix. Every
# pair of results must be identical. Writes bench/results/scan-overhead.csv.
# Run from the package root: Rscript bench/bench-scan-overhead.R
source("bench/common.R")
repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "2"))

# One scan in the child: `Rscript bench/bench-scan-overhead.R run <dir> <case> <lib>`.
run_case <- function(dir, case, lib) {
  .libPaths(c(lib, .libPaths()))
  # From this build only, never from another library on the path.
  suppressPackageStartupMessages(library(Tovl, lib.loc = lib))
  options(Tovl.threads = 1)
  study <- readRDS(file.path(dir, "study.rds"))
  geno <- plink_genotypes(file.path(dir, "genome"))
  y <- stats::setNames(study$y, geno$subjects)
  scan <- function(G, sets, method = "simulation") {
    set.seed(1)
    adaptive_test(y, G, study$covariates, method = method, sets = sets)
  }
  profile <- tempfile()
  if (case == "simulation") Rprof(profile, interval = 0.005)
  plan <- sub("_matrix", "", case)
  if (plan %in% c("multicore", "multisession")) {
    # Workers started before the clock, as a session's plan would be.
    future::plan(plan, workers = 4)
    warm <- lapply(1:4, function(i) future::future(requireNamespace("Tovl", quietly = TRUE)))
    invisible(future::value(warm))
  }
  G <- if (grepl("matrix", case)) study$G else geno
  sets <- switch(case, permutation = study$sets[1:200],
                 if (grepl("matrix", case)) study$matrix_sets else study$sets)
  method <- if (case == "permutation") "permutation" else "simulation"
  wall <- system.time(result <- scan(G, sets, method))[["elapsed"]]
  compiled <- NA
  if (case == "simulation") {
    Rprof(NULL)
    stacks <- strsplit(readLines(profile)[-1], " ")
    leaf <- vapply(stacks, function(s) s[1], "")
    # The package's routines: .Call and .C at the top of the stack, other
    # packages' (the PLINK reader of the baseline) left out.
    ours <- leaf %in% c("\".Call\"", "\".C\"") &
      !vapply(stacks, function(s) any(grepl("read.plink", s, fixed = TRUE)), NA)
    compiled <- mean(ours)
  }
  table <- as.data.frame(result)
  saveRDS(list(wall = wall, compiled = compiled, sets = length(sets),
               draws = sum(table$n_null), table = table),
          file.path(dir, sprintf("%s-%s.rds", case, basename(dirname(lib)))))
}

write_study <- function(dir) {
  source("data-raw/write_plink.R")
  set.seed(24)
  n <- 2000L
  sizes <- sample(5:10, 2000L, replace = TRUE)
  m <- sum(sizes)
  variants <- sprintf("v%06d", seq_len(m))
  sets <- split(variants, factor(sprintf("gene%05d", rep(seq_along(sizes), sizes))))
  G <- vapply(stats::runif(m, 0.05, 0.4), function(p) stats::rbinom(n, 2, p), integer(n))
  G[sample(length(G), round(0.005 * length(G)))] <- NA
  subjects <- sprintf("S%05d", seq_len(n))
  write_plink(file.path(dir, "genome"), G, subjects = subjects, variants = variants)
  covariates <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
  y <- 0.02 * covariates[, "age"] + stats::rnorm(n)
  # The first 400 sets as one matrix of their variants.
  held <- seq_len(sum(sizes[1:400]))
  matrix_G <- G[, held]
  storage.mode(matrix_G) <- "double"
  dimnames(matrix_G) <- list(subjects, variants[held])
  matrix_sets <- sets[1:400]
  saveRDS(list(y = y, covariates = covariates, sets = sets, G = matrix_G,
               matrix_sets = matrix_sets), file.path(dir, "study.rds"))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 4L && args[1] == "run") {
  run_case(args[2], args[3], args[4])
  quit(save = "no")
}

cat(sprintf("cores: %d (parallel::detectCores())\n", parallel::detectCores()))
dir <- tempfile("tovl-bench-overhead")
dir.create(dir)
write_study(dir)

# The baseline build, from the revision's tree, in a library of its own,
# built apart from the copies below: a copy onto itself would empty it.
base_lib <- Sys.getenv("TOVL_BASELINE_LIB")
if (!nzchar(base_lib)) {
  base_lib <- baseline_library(Sys.getenv("TOVL_BASELINE", "main"), file.path(dir, "build"))
}
# Copies in folders named after the build, which the result files carry.
libs <- c(baseline = base_lib, current = .libPaths()[1])
for (name in names(libs)) {
  dir.create(file.path(dir, name, "lib"), recursive = TRUE)
  file.copy(file.path(libs[[name]], "Tovl"), file.path(dir, name, "lib"), recursive = TRUE)
  libs[[name]] <- file.path(dir, name, "lib")
}

run <- function(case, build) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/bench-scan-overhead.R", "run", dir, case, libs[[build]]))
  if (status != 0) stop(case, " failed on the ", build, " build")
  readRDS(file.path(dir, sprintf("%s-%s.rds", case, build)))
}

cases <- c("simulation", "permutation", "multicore", "multisession", "multicore_matrix",
           "multisession_matrix")
rows <- list()
for (r in seq_len(repeats)) {
  for (case in cases) {
    got <- lapply(stats::setNames(names(libs), names(libs)), function(b) run(case, b))
    if (!identical(got$baseline$table, got$current$table)) stop(case, ": results differ")
    for (b in names(got)) {
      rows[[length(rows) + 1L]] <- data.frame(
        case = case, build = b, repeat_no = r, wall_s = got[[b]]$wall,
        ms_per_set = 1e3 * got[[b]]$wall / got[[b]]$sets,
        us_per_draw = 1e6 * got[[b]]$wall / got[[b]]$draws,
        compiled_share = got[[b]]$compiled)
    }
  }
}
runs <- do.call(rbind, rows)
# Medians over the repeats.
table <- stats::aggregate(cbind(wall_s, ms_per_set, us_per_draw, compiled_share) ~ case + build,
                          data = runs, FUN = stats::median, na.action = stats::na.pass)
table <- table[order(match(table$case, cases), table$build), ]
print(table, digits = 3, row.names = FALSE)
wall <- function(case, build) table$wall_s[table$case == case & table$build == build]
ratios <- do.call(rbind, lapply(names(libs), function(b) data.frame(
  build = b,
  speedup_per_set = wall("simulation", "baseline") / wall("simulation", b),
  r_share = 1 - table$compiled_share[table$case == "simulation" & table$build == b],
  speedup_per_permutation = wall("permutation", "baseline") / wall("permutation", b),
  multisession_over_multicore = wall("multisession", b) / wall("multicore", b),
  matrix_multisession_over_multicore = wall("multisession_matrix", b) /
    wall("multicore_matrix", b))))
print(ratios, digits = 3, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(merge(table, ratios), "bench/results/scan-overhead.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
