# Reading's share of a simulation scan at biobank width: a PLINK fileset of
# n = 50,000 subjects (TOVL_BENCH_N), 200 sets of 20 variants
# (TOVL_BENCH_SETS), the trait given for 98% of the subjects in shuffled
# order, two covariates, 1,000 draws per set, one worker and one thread.
# The same scan runs twice in this process, the compiled .bed decoding and
# the decoding in R it replaced (kept below as `read_sets_in_r`), alternating
# over TOVL_BENCH_REPEATS rounds, each profiled: time per set and the share
# of the time inside source_read(). The two tables must be identical.
# Writes bench/results/reading.csv.
# Run from the package root: Rscript bench/bench-reading.R
suppressPackageStartupMessages(library(Tovl))
source("data-raw/write_plink.R")
options(Tovl.threads = 1)
n <- as.integer(Sys.getenv("TOVL_BENCH_N", "50000"))
n_sets <- as.integer(Sys.getenv("TOVL_BENCH_SETS", "200"))
repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "2"))
m_set <- 20L

# The R decoding of a .bed as it stood: the bytes of runs of wanted variants,
# a lookup table of four calls per byte, then the subjects picked in R.
read_bed_in_r <- function(source, variants, subjects) {
  Tovl:::source_verify(source)
  in_file <- if (is.null(source$in_file)) variants else source$in_file[variants]
  wanted <- sort(unique(in_file))
  n_subjects <- length(source$subjects)
  per_variant <- ceiling(n_subjects / 4)
  starts <- c(1L, which(diff(wanted) > 64L) + 1L)
  ends <- c(starts[-1L] - 1L, length(wanted))
  con <- file(source$bed, "rb")
  on.exit(close(con))
  pieces <- lapply(seq_along(starts), function(r) {
    first <- wanted[starts[r]]
    span <- wanted[ends[r]] - first + 1L
    seek(con, 3 + (first - 1) * per_variant)
    bytes <- readBin(con, "raw", span * per_variant)
    matrix(bytes, per_variant)[, wanted[starts[r]:ends[r]] - first + 1L, drop = FALSE]
  })
  bytes <- do.call(cbind, pieces)
  calls <- call_table[, as.integer(bytes) + 1L]
  dim(calls) <- c(4L * per_variant, length(wanted))
  calls <- calls[seq_len(n_subjects), , drop = FALSE]
  g <- calls[, match(in_file, wanted), drop = FALSE]
  dimnames(g) <- list(source$subjects, source$variants[variants])
  g[subjects, , drop = FALSE]
}
call_table <- local({
  codes <- 0:255
  quads <- rbind(codes %% 4L, codes %/% 4L %% 4L, codes %/% 16L %% 4L, codes %/% 64L)
  matrix(c(2, NA, 1, 0)[quads + 1L], 4L)
})
# A block's sets as the scan read them: the block's variants at once, then
# a copy per set.
read_sets_in_r <- function(source, columns, subjects) {
  wanted <- sort(unique(unlist(columns)))
  g <- read_bed_in_r(source, wanted, subjects)
  lapply(columns, function(j) g[, match(j, wanted), drop = FALSE])
}
compiled_reader <- Tovl:::source_read_sets.tovl_plink

dir <- tempfile("tovl-bench-reading")
dir.create(dir)
prefix <- file.path(dir, "wide")
set.seed(35)
m <- n_sets * m_set
variants <- sprintf("v%06d", seq_len(m))
subjects <- sprintf("S%06d", seq_len(n))
write_random_bed(paste0(prefix, ".bed"), n, m)
write_plink_lists(prefix, variants, subjects)
covariates <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
y <- 0.02 * covariates[, "age"] + stats::rnorm(n)
names(y) <- subjects
rownames(covariates) <- subjects
kept <- sample(n, round(0.98 * n))
sets <- split(variants, factor(sprintf("gene%04d", rep(seq_len(n_sets), each = m_set))))
geno <- plink_genotypes(prefix)

# The method is found in the namespace before the registry.
use_reader <- function(reader) {
  ns <- asNamespace("Tovl")
  unlockBinding("source_read_sets.tovl_plink", ns)
  assign("source_read_sets.tovl_plink", reader, envir = ns)
  lockBinding("source_read_sets.tovl_plink", ns)
}

scan <- function(reader) {
  use_reader(reader)
  on.exit(use_reader(compiled_reader))
  profile <- tempfile()
  gc()
  Rprof(profile, interval = 0.002)
  set.seed(1)
  wall <- system.time(
    result <- adaptive_test(y[kept], geno, covariates[kept, ], method = "simulation",
                            n_null = 1000, stopping = "none", sets = sets)
  )[["elapsed"]]
  Rprof(NULL)
  stacks <- readLines(profile)[-1]
  list(wall = wall, table = as.data.frame(result),
       reading = mean(grepl("source_read", stacks, fixed = TRUE)))
}

cat(sprintf(paste("Simulation scan, n = %d (%d analysed), %d sets of %d, 1,000 draws,",
                  "1 worker; %d cores detected\n"),
            n, length(kept), n_sets, m_set, parallel::detectCores()))
rows <- list()
tables <- list()
for (r in seq_len(repeats)) {
  for (reader in c("compiled", "R")) {
    run <- scan(if (reader == "compiled") compiled_reader else read_sets_in_r)
    tables[[reader]] <- run$table
    rows[[length(rows) + 1L]] <- data.frame(
      round = r, reader = reader, n = n, sets = n_sets, wall_s = run$wall,
      ms_per_set = round(1000 * run$wall / n_sets, 1),
      reading_share = round(run$reading, 3))
  }
  stopifnot(identical(tables$compiled, tables$R))
}
rows <- do.call(rbind, rows)
print(rows, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(rows, "bench/results/reading.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
