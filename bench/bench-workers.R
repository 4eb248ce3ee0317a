# Where workers' extra CPU goes: a scan of 1,000 sets of 5 variants from a
# PLINK fileset (n = 2,000, two covariates, 1,000 draws per set, no early
# stopping) by TOVL_BENCH_METHOD (default "simulation"), each run in a fresh
# R process pinned to the first k cores of this one's affinity: one worker
# (sequential), `cores = k` (forked workers, one fork per block), and
# plan(multisession, workers = k) (workers that live through the scan).
# Reports wall time, speed-up over one worker, the CPU time and minor page
# faults of the session and of its workers, so that the cost of a fork per
# block (copy-on-write of the session's heap, fresh pages) shows beside
# persistent workers. Every table must be identical. TOVL_BENCH_WORKERS
# (default "2,4") sets k. Writes bench/results/workers.csv.
# Run from the package root: Rscript bench/bench-workers.R
method <- Sys.getenv("TOVL_BENCH_METHOD", "simulation")
workers <- as.integer(strsplit(Sys.getenv("TOVL_BENCH_WORKERS", "2,4"), ",")[[1]])

# CPU seconds and minor faults of the processes `pids` so far.
usage <- function(pids) {
  if (length(pids) == 0L) return(c(cpu = 0, faults = 0))
  fields <- lapply(pids, function(p) strsplit(readLines(sprintf("/proc/%d/stat", p)), " ")[[1]])
  c(cpu = sum(vapply(fields, function(s) (as.numeric(s[14]) + as.numeric(s[15])) / 100, 0)),
    faults = sum(vapply(fields, function(s) as.numeric(s[10]), 0)))
}

# One scan, in the child: `Rscript bench/bench-workers.R run <dir> <plan> <k>`.
run_case <- function(dir, plan, k) {
  suppressPackageStartupMessages(library(Tovl))
  study <- readRDS(file.path(dir, "study.rds"))
  geno <- plink_genotypes(file.path(dir, "genome"))
  y <- stats::setNames(study$y, geno$subjects)
  pids <- integer()
  if (plan == "multisession") {
    future::plan(future::multisession, workers = k)
    pids <- unique(unlist(future::value(lapply(seq_len(k), function(i) future::future({
      requireNamespace("Tovl", quietly = TRUE)
      Sys.getpid()
    })))))
  }
  cores <- if (plan == "forked") k else 1L
  before <- usage(pids)
  start <- proc.time()
  set.seed(1)
  scan <- suppressWarnings(adaptive_test(y, geno, study$covariates, method = method,
                                         n_null = 1000, stopping = "none", sets = study$sets,
                                         cores = cores))
  took <- proc.time() - start
  used <- usage(pids) - before
  # Forked workers are reaped by the session: their CPU is its children's.
  children_cpu <- took[["user.child"]] + took[["sys.child"]]
  saveRDS(list(wall = took[["elapsed"]], session_cpu = took[["user.self"]] + took[["sys.self"]],
               workers_cpu = if (plan == "forked") children_cpu else used[["cpu"]],
               children_sys = took[["sys.child"]], worker_faults = used[["faults"]],
               table = as.data.frame(scan)),
          file.path(dir, sprintf("%s-%d.rds", plan, k)))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 4L && args[1] == "run") {
  run_case(args[2], args[3], as.integer(args[4]))
  quit(save = "no")
}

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
saveRDS(list(y = 0.02 * covariates[, "age"] + stats::rnorm(n), covariates = covariates,
             sets = sets), file.path(dir, "study.rds"))

cores <- parallel::mcaffinity()
cat(sprintf("Scans of 1,000 sets of 5 (n = %d, %s, 1,000 draws); %d cores detected, %d offered\n",
            n, method, parallel::detectCores(), length(cores)))
minor_faults <- function(status) {
  as.numeric(sub(".*minor=([0-9]+).*", "\\1", grep("minor=", status, value = TRUE)))
}
run <- function(plan, k) {
  pinned <- paste(cores[seq_len(k)], collapse = ",")
  out <- system2("/usr/bin/time", c("-f", "minor=%R", "taskset", "-c", pinned,
                                    file.path(R.home("bin"), "Rscript"), "bench/bench-workers.R",
                                    "run", dir, plan, k), stdout = TRUE, stderr = TRUE)
  got <- readRDS(file.path(dir, sprintf("%s-%d.rds", plan, k)))
  # The time command counts the session and its reaped (forked) children;
  # background sessions' faults are read from /proc.
  got$faults <- minor_faults(out) + got$worker_faults
  got
}
one <- run("sequential", 1L)
rows <- list(data.frame(plan = "sequential", workers = 1L, wall_s = one$wall, speedup = 1,
                        session_cpu_s = one$session_cpu, workers_cpu_s = 0,
                        workers_sys_s = 0, minor_faults = one$faults))
for (k in workers) {
  if (k > length(cores)) next
  for (plan in c("forked", "multisession")) {
    got <- run(plan, k)
    if (!identical(got$table, one$table)) stop(plan, " on ", k, " workers: results differ")
    rows[[length(rows) + 1L]] <- data.frame(
      plan = plan, workers = k, wall_s = got$wall, speedup = one$wall / got$wall,
      session_cpu_s = got$session_cpu, workers_cpu_s = got$workers_cpu,
      workers_sys_s = if (plan == "forked") got$children_sys else NA, minor_faults = got$faults)
  }
}
rows <- do.call(rbind, rows)
print(rows, digits = 3, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(rows, "bench/results/workers.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
