# A scan at biobank size: a PLINK fileset of n = 200,000 subjects
# (TOVL_BENCH_N), 1,000 sets of 20 variants (TOVL_BENCH_SETS), two
# covariates, scanned by simulation (a quantitative trait) and by the
# bootstrap (a binary trait with 20% cases) on TOVL_BENCH_BOOTSTRAP_SETS of
# the sets (100 by default: at n = 200,000 a bootstrap set takes some 16 s,
# so all 1,000 would keep `make bench` for hours), 1,000 draws per set, one
# worker and one thread.
# Each scan runs in a fresh R process, whose peak resident memory (VmHWM)
# is that of the worker: the sequential plan runs the sets in the session.
# Beside them the per-variant floor: plink2 --glm with the same two
# covariates on the same fileset and trait, on one thread. Writes
# bench/results/biobank.csv. Run from the package root:
# Rscript bench/bench-biobank.R
suppressPackageStartupMessages(library(Tovl))
source("data-raw/write_plink.R")
n <- as.integer(Sys.getenv("TOVL_BENCH_N", "200000"))
n_sets <- as.integer(Sys.getenv("TOVL_BENCH_SETS", "1000"))
bootstrap_sets <- as.integer(Sys.getenv("TOVL_BENCH_BOOTSTRAP_SETS", min(100L, n_sets)))
m_set <- 20L
plink2 <- Sys.which("plink2")
if (!nzchar(plink2)) stop("plink2 is needed (tools/install-deps.sh installs Debian's plink2)")

dir <- Sys.getenv("TOVL_BENCH_DIR", tempfile("tovl-bench-biobank"))
dir.create(dir, showWarnings = FALSE)
prefix <- file.path(dir, "biobank")
m <- n_sets * m_set
variants <- sprintf("v%06d", seq_len(m))
subjects <- sprintf("S%07d", seq_len(n))
set.seed(35)
covariates <- data.frame(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
y <- 0.02 * covariates$age + stats::rnorm(n)
case <- stats::rbinom(n, 1, stats::plogis(-1.6 + 0.01 * (covariates$age - 50)))
if (!file.exists(paste0(prefix, ".bed"))) {
  write_random_bed(paste0(prefix, ".bed"), n, m, block = 100)
  write_plink_lists(prefix, variants, subjects)
}
traits <- data.frame(FID = subjects, IID = subjects, y = y, case = case + 1L)
utils::write.table(traits, paste0(prefix, ".pheno"), quote = FALSE, row.names = FALSE)
utils::write.table(data.frame(FID = subjects, IID = subjects, covariates),
                   paste0(prefix, ".cov"), quote = FALSE, row.names = FALSE)
saveRDS(list(y = stats::setNames(y, subjects), case = stats::setNames(case, subjects),
             covariates = `rownames<-`(as.matrix(covariates), subjects),
             sets = split(variants, factor(sprintf("gene%04d",
                                                   rep(seq_len(n_sets), each = m_set))))),
        file.path(dir, "inputs.rds"))

# One scan in a fresh process: its wall time and peak resident memory.
scan_in_process <- function(method, sets) {
  script <- file.path(dir, "scan.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Tovl))",
    "options(Tovl.threads = 1)",
    "args <- commandArgs(TRUE)",
    "input <- readRDS(file.path(args[1], 'inputs.rds'))",
    "sets <- input$sets[seq_len(as.integer(args[3]))]",
    "trait <- if (args[2] == 'bootstrap') input$case else input$y",
    "geno <- plink_genotypes(file.path(args[1], 'biobank'))",
    "set.seed(1)",
    "wall <- system.time(result <- adaptive_test(trait, geno, input$covariates,",
    "  family = if (args[2] == 'bootstrap') 'binomial' else 'gaussian', method = args[2],",
    "  n_null = 1000, stopping = 'none', sets = sets))[['elapsed']]",
    "status <- readLines('/proc/self/status')",
    "peak <- as.numeric(gsub('[^0-9]', '', grep('^VmHWM', status, value = TRUE))) / 1024",
    "cat(wall, peak, nrow(as.data.frame(result)), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, dir, method, sets), stdout = TRUE)
  values <- as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
  data.frame(run = method, sets = sets, wall_s = values[1],
             ms_per_set = 1000 * values[1] / sets, peak_mb = round(values[2]))
}

# The floor: every single-variant score test of the fileset, read and all.
floor_run <- function(trait) {
  out <- file.path(dir, paste0("glm-", trait))
  args <- c("--bfile", prefix, "--pheno", paste0(prefix, ".pheno"), "--pheno-name", trait,
            "--covar", paste0(prefix, ".cov"), "--glm", "hide-covar", "--threads", "1",
            "--memory", "2000", "--out", out)
  wall <- system.time(status <- system2(plink2, args, stdout = FALSE, stderr = FALSE))[[3]]
  if (status != 0) stop("plink2 --glm failed; see ", out, ".log")
  data.frame(run = paste("plink2 --glm", trait), sets = n_sets, wall_s = wall,
             ms_per_set = 1000 * wall / n_sets, peak_mb = NA)
}

version <- system2(plink2, "--version", stdout = TRUE)[1]
cat(sprintf(paste("n = %d, %d sets of %d, 1,000 draws, one worker, one thread; %s;",
                  "%d cores detected, load %s\n"),
            n, n_sets, m_set, version, parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = "")))
rows <- rbind(floor_run("y"), scan_in_process("simulation", n_sets),
              floor_run("case"), scan_in_process("bootstrap", bootstrap_sets))
rows$over_floor <- round(rows$ms_per_set / rep(rows$ms_per_set[c(1, 3)], each = 2), 2)
print(rows, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(rows, "bench/results/biobank.csv", row.names = FALSE)
if (!nzchar(Sys.getenv("TOVL_BENCH_DIR"))) unlink(dir, recursive = TRUE)
