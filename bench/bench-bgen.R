# Read speed of BGEN files: variants per second for 10,000 subjects at 8
# bits (zlib), the package's reader (source_read of every variant, and the
# walk over the records at open) beside plink2 decoding the same file into
# its own format (--make-pgen), with one thread and with its default.
# Repeats each timing and keeps the median. Writes bench/results/bgen.csv.
suppressPackageStartupMessages(library(Tovl))
source("bench/common.R")
source(file.path("tests", "testthat", "helper-bgen.R"))

n <- as.integer(Sys.getenv("TOVL_BENCH_BGEN_N", "10000"))
m <- as.integer(Sys.getenv("TOVL_BENCH_BGEN_M", "2000"))
repeats <- 3
dir <- tempfile("bench-bgen")
dir.create(dir)
path <- file.path(dir, "imputed.bgen")

# Imputed-like probabilities: a call drawn at each variant's frequency,
# certain for about half the samples and spread over its neighbours for
# the rest, as 8-bit values whose sum stays within 255.
set.seed(1)
records <- lapply(seq_len(m), function(j) {
  g <- rbinom(n, 2, runif(1, 0.01, 0.5))
  spread <- runif(n) < 0.5
  p <- cbind(g == 0, g == 1, g == 2) * 1
  u <- matrix(runif(3 * n), n)
  p[spread, ] <- 0.8 * p[spread, ] + 0.2 * u[spread, ] / rowSums(u[spread, , drop = FALSE])
  aa <- round(255 * p[, 1])
  ab <- pmin(round(255 * p[, 2]), 255 - aa)
  block <- probability_block(rep(2, n), rep(FALSE, n), 0, 8, as.vector(rbind(aa, ab)))
  bgen_record(paste0("rs", j), "1", 100 * j, c("A", "G"), block)
})
invisible(write_bgen(path, records, n, samples = sprintf("S%05d", seq_len(n))))
writeLines(c("ID_1 ID_2 missing", "0 0 0", sprintf("S%05d S%05d 0", seq_len(n), seq_len(n))),
           file.path(dir, "imputed.sample"))
rm(records)

elapsed <- function(expr) unname(system.time(expr)["elapsed"])
median_of <- function(f) stats::median(vapply(seq_len(repeats), function(i) f(), 0))

open_s <- median_of(function() elapsed(geno <<- bgen_genotypes(path, index = FALSE)))
read_s <- median_of(function() elapsed(g <- source_read(geno, seq_len(m), seq_len(n))))
plink2 <- function(threads) {
  median_of(function() elapsed(system2(
    "plink2", c("--bgen", path, "ref-first", "--sample", file.path(dir, "imputed.sample"),
                "--make-pgen", "--threads", threads, "--out", file.path(dir, "pgen")),
    stdout = FALSE, stderr = FALSE)))
}
plink2_one_s <- plink2(1)
plink2_all_s <- plink2(parallel::detectCores())

rows <- data.frame(
  reader = c("Tovl open (walk over records)", "Tovl source_read, all variants",
             "plink2 --make-pgen, 1 thread",
             sprintf("plink2 --make-pgen, %d threads", parallel::detectCores())),
  seconds = c(open_s, read_s, plink2_one_s, plink2_all_s))
rows$variants_per_s <- m / rows$seconds
rows$ratio_to_tovl_read <- rows$seconds / read_s
cat(sprintf("BGEN read speed, n = %d, m = %d variants, 8 bits, zlib, %.1f MB; %d cores, load %s\n",
            n, m, file.size(path) / 1e6, parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
print(rows, row.names = FALSE, digits = 3)
dir.create("bench/results", showWarnings = FALSE)
write.csv(rows, "bench/results/bgen.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
