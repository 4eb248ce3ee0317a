# A scan of a bgzipped, indexed VCF against the scan of the PLINK fileset
# plink1.9 makes of it (the same genotypes, the same results): n = 1,000
# subjects, 2,500 variants with 1% missing calls, 250 sets of 10
# neighbouring variants, permutations with early stopping, one worker. The
# VCF reader of an earlier revision (TOVL_BENCH_BASELINE, a git revision;
# "none" to skip), which asked the index for one range per variant, runs
# beside them in a child process. Reports the wall times and their ratios
# to PLINK, and the cores; writes bench/results/vcf-scan.csv.
# Run from the package root: Rscript bench/bench-vcf-scan.R
suppressPackageStartupMessages(library(Tovl))
source(file.path("bench", "common.R"))

baseline <- Sys.getenv("TOVL_BENCH_BASELINE", "dd495d3")

# One scan, timed: `Rscript bench/bench-vcf-scan.R run <dir> <format>`.
run_scan <- function(dir, format) {
  study <- readRDS(file.path(dir, "study.rds"))
  geno <- if (format == "plink") {
    plink_genotypes(file.path(dir, "genome"))
  } else {
    suppressMessages(vcf_genotypes(file.path(dir, "genome.vcf.gz")))
  }
  y <- stats::setNames(study$y, geno$subjects)
  set.seed(1)
  wall <- system.time(scan <- adaptive_test(y, geno, sets = study$sets))[["elapsed"]]
  saveRDS(list(wall = wall, table = as.data.frame(scan)),
          file.path(dir, paste0(format, ".rds")))
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 3L && args[1] == "run") {
  run_scan(args[2], args[3])
  quit(save = "no")
}

set.seed(2032)
n <- 1000L
m <- 2500L
dir <- tempfile("vcf-bench")
dir.create(dir)
f <- stats::runif(m, 0.01, 0.5)
G <- matrix(stats::rbinom(n * m, 2, rep(f, each = n)), n)
G[stats::runif(n * m) < 0.01] <- NA
calls <- matrix(c("0/0", "0/1", "1/1")[G + 1L], n)
calls[is.na(G)] <- "./."
subjects <- sprintf("S%04d", seq_len(n))
text <- file.path(dir, "genome.vcf")
writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>",
             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
             paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                     subjects), collapse = "\t"),
             paste(1, sprintf("%d", 100L * seq_len(m)), sprintf("v%04d", seq_len(m)), "A", "G",
                   ".", "PASS",
                   ".", "GT", apply(calls, 2, paste, collapse = "\t"), sep = "\t")), text)
vcf <- file.path(dir, "genome.vcf.gz")
system2("bcftools", c("view", "-Oz", "-o", vcf, text))
system2("bcftools", c("index", "-t", vcf))
system2("plink1.9", c("--vcf", vcf, "--keep-allele-order", "--double-id", "--make-bed",
                      "--out", file.path(dir, "genome"), "--silent"))
sets <- split(sprintf("v%04d", seq_len(m)), rep(seq_len(m / 10), each = 10))
names(sets) <- paste0("set", names(sets))
saveRDS(list(y = stats::rnorm(n), sets = sets), file.path(dir, "study.rds"))

script <- file.path("bench", "bench-vcf-scan.R")
libraries <- list(current = .libPaths())
if (baseline != "none") {
  libraries$baseline <- c(baseline_library(baseline, file.path(dir, "baseline")), .libPaths())
}
run <- function(format, library) {
  env <- paste0("R_LIBS=", paste(library, collapse = ":"))
  status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "run", dir, format),
                    env = env)
  if (status != 0) stop("the ", format, " scan failed")
  readRDS(file.path(dir, paste0(format, ".rds")))
}
plink <- run("plink", libraries$current)
current <- run("vcf", libraries$current)
stopifnot(identical(current$table, plink$table))
rows <- data.frame(reader = c("plink", "vcf"), revision = "current",
                   seconds = c(plink$wall, current$wall))
if (!is.null(libraries$baseline)) {
  old <- run("vcf", libraries$baseline)
  rows <- rbind(rows, data.frame(reader = "vcf", revision = baseline, seconds = old$wall))
}
rows$ratio_to_plink <- round(rows$seconds / plink$wall, 2)
rows$cores <- parallel::detectCores()
print(rows, row.names = FALSE)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(rows, file.path("bench", "results", "vcf-scan.csv"), row.names = FALSE)
