# A genome-scale scan: genotypes of n = 2,000 subjects written to a PLINK
# fileset, 2,000 sets of 5 to 50 consecutive variants, 5 of them with a
# planted association, n_null up to 1e6 with early stopping. Each worker
# count runs in a fresh R process, whose process tree (workers included) is
# polled for its peak resident memory. Reports wall time, draws in total,
# peak memory and the time extrapolated to 20,000 sets; writes
# bench/results/scan.csv.
# TOVL_BENCH_SETS (sets), TOVL_BENCH_WORKERS (e.g. "1,8") and
# TOVL_BENCH_METHOD ("simulation" or "permutation") change the defaults.
# Run from the package root: Rscript bench/bench-scan.R
suppressPackageStartupMessages(library(Tovl))

n_sets <- as.integer(Sys.getenv("TOVL_BENCH_SETS", "2000"))
workers <- as.integer(strsplit(Sys.getenv("TOVL_BENCH_WORKERS", "1,8"), ",")[[1]])
method <- Sys.getenv("TOVL_BENCH_METHOD", "simulation")
n <- 2000L
n_null <- 1e6
n_planted <- 5L

# One scan, in the child process: `Rscript bench/bench-scan.R run <dir> <k>`.
run_scan <- function(dir, k) {
  study <- readRDS(file.path(dir, "study.rds"))
  geno <- plink_genotypes(file.path(dir, "genome"))
  y <- stats::setNames(study$y, geno$subjects)
  set.seed(1)
  wall <- system.time(
    scan <- adaptive_test(y, geno, study$covariates, method = study$method,
                          n_null = study$n_null, sets = study$sets, cores = k)
  )[["elapsed"]]
  table <- as.data.frame(scan)
  saveRDS(list(wall = wall, table = table), file.path(dir, sprintf("scan-%d.rds", k)))
}

# The study, in the parent: the fileset written a block of variants at a
# time, so the genome is never one matrix.
write_study <- function(dir) {
  set.seed(20262)
  sizes <- sample(5:50, n_sets, replace = TRUE)
  m <- sum(sizes)
  set_of <- rep(seq_len(n_sets), sizes)
  variants <- sprintf("v%06d", seq_len(m))
  sets <- split(variants, factor(sprintf("gene%05d", set_of)))
  planted <- sort(sample(n_sets, n_planted))
  covariates <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
  signal <- numeric(n)
  bed <- file(file.path(dir, "genome.bed"), "wb")
  writeBin(bed_magic, bed)
  for (block in split(seq_len(m), ceiling(seq_len(m) / 5000))) {
    maf <- stats::runif(length(block), 0.05, 0.4)
    G <- vapply(maf, function(p) stats::rbinom(n, 2, p), integer(n))
    G[sample(length(G), round(0.005 * length(G)))] <- NA
    # Two variants of each planted set carry effects of opposite sign.
    for (s in planted) {
      hit <- match(sets[[s]][c(1, 3)], variants[block])
      if (anyNA(hit)) next
      g <- G[, hit]
      g[is.na(g)] <- 0
      signal <- signal + drop(g %*% c(0.5, -0.5))
    }
    writeBin(bed_bytes(G), bed)
  }
  close(bed)
  write_plink_lists(file.path(dir, "genome"), variants, sprintf("S%05d", seq_len(n)))
  y <- 0.02 * covariates[, "age"] + 0.3 * covariates[, "sex"] + signal + stats::rnorm(n)
  saveRDS(list(y = y, covariates = covariates, sets = sets, method = method,
               n_null = n_null, planted = names(sets)[planted]),
          file.path(dir, "study.rds"))
  m
}

# Runs one scan in a fresh process and polls the proportional set size of
# its process tree every 0.2 s: forked workers share their parent's pages,
# which a sum of resident sizes would count once per worker.
measure <- function(dir, k) {
  rscript <- file.path(R.home("bin"), "Rscript")
  pid_file <- file.path(dir, "pid")
  system2("bash", c("-c", shQuote(sprintf("echo $$ > %s; exec %s bench/bench-scan.R run %s %d",
                                          pid_file, rscript, dir, k))), wait = FALSE)
  while (!file.exists(pid_file) || length(readLines(pid_file, warn = FALSE)) == 0L) Sys.sleep(0.05)
  root <- as.integer(readLines(pid_file))
  peak <- 0
  repeat {
    table <- utils::read.table(text = system2("ps", c("-eo", "pid=,ppid=,stat="), stdout = TRUE))
    # A finished process stays listed as a zombie until this one reaps it.
    table <- table[!startsWith(table[[3]], "Z"), ]
    if (!root %in% table[[1]]) break
    tree <- root
    repeat {
      grown <- union(tree, table[[1]][table[[2]] %in% tree])
      if (length(grown) == length(tree)) break
      tree <- grown
    }
    peak <- max(peak, sum(vapply(tree, proportional_kb, 0)))
    Sys.sleep(0.2)
  }
  unlink(pid_file)
  c(readRDS(file.path(dir, sprintf("scan-%d.rds", k))), peak_mb = peak / 1024)
}

# The proportional set size of a process in kB (0 once it has ended).
proportional_kb <- function(pid) {
  lines <- tryCatch(suppressWarnings(readLines(sprintf("/proc/%d/smaps_rollup", pid))),
                    error = function(e) character())
  pss <- grep("^Pss:", lines, value = TRUE)
  if (length(pss) == 0L) 0 else as.numeric(strsplit(trimws(pss[1L]), " +")[[1L]][2L])
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[1] == "run") {
  run_scan(args[2], as.integer(args[3]))
  quit(save = "no")
}

source("data-raw/write_plink.R")
dir <- tempfile("tovl-bench-scan")
dir.create(dir)
m <- write_study(dir)
planted <- readRDS(file.path(dir, "study.rds"))$planted
cat(sprintf("Scan of %d sets (%d variants, n = %d, %s), n_null up to %g; %d cores detected\n",
            n_sets, m, n, method, n_null, parallel::detectCores()))
rows <- list()
for (k in workers) {
  result <- measure(dir, k)
  table <- result$table
  hits <- table[table$set %in% planted, ]
  rows[[length(rows) + 1L]] <- data.frame(
    workers = k, sets = n_sets, method = method, wall_s = result$wall,
    draws_total = sum(table$n_null), sets_at_max = sum(table$n_null == n_null),
    planted_max_p = max(hits$p_adaptive), peak_memory_mb = round(result$peak_mb),
    wall_20000_sets_min = round(result$wall * 20000 / n_sets / 60, 1))
}
rows <- do.call(rbind, rows)
print(rows, row.names = FALSE)
utils::write.csv(rows, "bench/results/scan.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
