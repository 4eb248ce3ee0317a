# Workers that scale: scans of 1,000 sets of 5 variants from a PLINK
# fileset (n = 2,000, two covariates, no early stopping) by each method of
# TOVL_BENCH_METHODS (default simulation, bootstrap and permutation; a
# binary trait for the bootstrap), each run in a fresh R process pinned to
# the first k cores of this one's affinity: one worker (sequential), then
# for each k of TOVL_BENCH_WORKERS (default "2,4") `cores = k` (workers
# forked once for the scan and fed its blocks), the same with the build of
# TOVL_BASELINE (a fork per block; only when set, or TOVL_BASELINE_LIB names
# a library holding it) and plan(multisession, workers = k) started before
# the scan. Draws per set: TOVL_BENCH_DRAWS (default "1000,1000,200", by
# method). Reports wall time, speed-up over one worker, the CPU time of the
# session and of its workers, and the load average at the start of each
# run. Every table must be identical to one worker's. Writes
# bench/results/workers.csv.
# Run from the package root: Rscript bench/bench-workers.R
methods <- strsplit(Sys.getenv("TOVL_BENCH_METHODS", "simulation,bootstrap,permutation"),
                    ",")[[1]]
draws <- as.integer(strsplit(Sys.getenv("TOVL_BENCH_DRAWS", "1000,1000,200"), ",")[[1]])
draws <- stats::setNames(rep_len(draws, length(methods)), methods)
workers <- as.integer(strsplit(Sys.getenv("TOVL_BENCH_WORKERS", "2,4"), ",")[[1]])

# CPU seconds of the processes `pids` so far.
cpu_of <- function(pids) {
  if (length(pids) == 0L) return(0)
  sum(vapply(pids, function(p) {
    s <- strsplit(readLines(sprintf("/proc/%d/stat", p)), " ")[[1]]
    (as.numeric(s[14]) + as.numeric(s[15])) / 100
  }, 0))
}

# One scan, in the child:
# `Rscript bench/bench-workers.R run <dir> <method> <draws> <plan> <k> <lib>`.
run_case <- function(dir, method, n_null, plan, k, lib) {
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(Tovl))
  options(Tovl.progress = FALSE)
  study <- readRDS(file.path(dir, "study.rds"))
  geno <- plink_genotypes(file.path(dir, "genome"))
  trait <- if (method == "bootstrap") study$cases else study$y
  y <- stats::setNames(trait, geno$subjects)
  pids <- integer()
  if (plan == "multisession") {
    future::plan(future::multisession, workers = k)
    pids <- unique(unlist(future::value(lapply(seq_len(k), function(i) future::future({
      requireNamespace("Tovl", quietly = TRUE)
      Sys.getpid()
    })))))
  }
  cores <- if (plan %in% c("pooled", "forked")) k else 1L
  before <- cpu_of(pids)
  start <- proc.time()
  set.seed(1)
  family <- if (method == "bootstrap") "binomial" else "gaussian"
  scan <- suppressWarnings(adaptive_test(y, geno, study$covariates, family = family,
                                         method = method, n_null = n_null, stopping = "none",
                                         sets = study$sets, cores = cores))
  took <- proc.time() - start
  workers_cpu <- cpu_of(pids) - before
  # Forked workers are reaped by the session: their CPU is its children's,
  # counted once they are reaped.
  Sys.sleep(1)
  children <- proc.time() - start
  forked <- plan %in% c("pooled", "forked")
  if (forked) workers_cpu <- children[["user.child"]] + children[["sys.child"]]
  saveRDS(list(wall = took[["elapsed"]], session_cpu = took[["user.self"]] + took[["sys.self"]],
               workers_cpu = workers_cpu,
               workers_sys = if (forked) children[["sys.child"]] else NA,
               table = as.data.frame(scan)),
          file.path(dir, "case.rds"))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 6L && args[1] == "run") {
  run_case(args[2], args[3], as.integer(args[4]), args[5], as.integer(args[6]),
           if (length(args) >= 7L) args[7] else "")
  quit(save = "no")
}

source("bench/common.R")
source("data-raw/write_plink.R")
dir <- tempfile("tovl-bench-workers")
dir.create(dir)
set.seed(24)
n <- 2000L
m <- 5000L
variants <- sprintf("v%06d", seq_len(m))
sets <- split(variants, factor(sprintf("gene%05d", rep(seq_len(1000L), each = 5L))))
G <- vapply(stats::runif(m, 0.05, 0.4), function(p) stats::rbinom(n, 2, p), integer(n))
write_plink(file.path(dir, "genome"), G, subjects = sprintf("S%05d", seq_len(n)),
            variants = variants)
covariates <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
saveRDS(list(y = 0.02 * covariates[, "age"] + stats::rnorm(n),
             cases = stats::rbinom(n, 1, stats::plogis(-1 + 0.02 * (covariates[, "age"] - 50))),
             covariates = covariates, sets = sets), file.path(dir, "study.rds"))

baseline <- Sys.getenv("TOVL_BASELINE")
base_lib <- Sys.getenv("TOVL_BASELINE_LIB")
if (!nzchar(base_lib) && nzchar(baseline)) {
  base_lib <- baseline_library(baseline, file.path(dir, "build"))
}

# mcaffinity() counts cores from 1, taskset from 0.
cores <- parallel::mcaffinity() - 1L
cat(sprintf(paste("Scans of 1,000 sets of 5 (n = %d); %d cores detected, %d offered (%s);",
                  "load average %s\n"),
            n, parallel::detectCores(), length(cores), paste(cores, collapse = ","),
            paste(readLines("/proc/loadavg"), collapse = "")))
run <- function(method, plan, k, lib = "") {
  load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
  pinned <- paste(cores[seq_len(k)], collapse = ",")
  status <- system2("taskset", c("-c", pinned, file.path(R.home("bin"), "Rscript"),
                                 "bench/bench-workers.R", "run", dir, method, draws[[method]],
                                 plan, k, lib))
  if (status != 0) stop(method, ", ", plan, " on ", k, " workers failed")
  got <- readRDS(file.path(dir, "case.rds"))
  got$load <- load
  got
}
rows <- list()
for (method in methods) {
  one <- run(method, "sequential", 1L)
  row <- function(plan, k, got) {
    data.frame(method = method, draws = draws[[method]], plan = plan, workers = k,
               wall_s = got$wall, speedup = one$wall / got$wall,
               session_cpu_s = got$session_cpu, workers_cpu_s = got$workers_cpu,
               workers_sys_s = got$workers_sys, load = got$load)
  }
  rows[[length(rows) + 1L]] <- row("sequential", 1L, one)
  for (k in workers) {
    if (k > length(cores)) next
    plans <- c("pooled", if (nzchar(base_lib)) "forked", "multisession")
    for (plan in plans) {
      got <- run(method, plan, k, if (plan == "forked") base_lib else "")
      if (!identical(got$table, one$table)) stop(method, ", ", plan, " on ", k, ": results differ")
      rows[[length(rows) + 1L]] <- row(plan, k, got)
    }
  }
}
rows <- do.call(rbind, rows)
print(rows, digits = 3, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(rows, "bench/results/workers.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
