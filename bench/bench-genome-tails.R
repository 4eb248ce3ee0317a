# A genome-wide gene scan reaching p = 1e-8 and below: n = 4,000 subjects,
# 20,000 sets of 5 to 20 consecutive variants in linkage disequilibrium
# (alleles thresholded from an AR(1) normal along each gene, r = 0.6) with
# allele frequencies log-uniform on [0.005, 0.4], 0.5% missing calls, and
# 20 sets whose two rarest variants have effects b, each explaining
# 50 / n of the trait's variance (a score chi-square near 50),
# the noise making up the rest of a unit variance, so that their p-values
# lie far below 1e-8 under the default Beta weights, which favour rare
# variants. The individual-data simulation route over a PLINK fileset: the
# route a study with genotypes runs, so the time includes reading each
# set's calls and forming its scores and their covariance, not only the
# null draws. Defaults otherwise: early stopping (rounds of 1,000 then 10
# times more), the depth of the Bonferroni threshold 0.05 / 20,000, and a
# set still going after 1e4 draws estimated by importance sampling.
# Runs on plan(multicore, workers = TOVL_BENCH_WORKERS) (default 8), one
# thread each. Reports wall time, the planted sets found at the Bonferroni
# threshold and their estimates, nulls below it, the sets estimated
# (planted and null) and the draws; writes bench/results/genome-tails.csv.
# TOVL_BENCH_SETS and TOVL_BENCH_SUBJECTS change the size.
# Run from the package root: Rscript bench/bench-genome-tails.R
suppressPackageStartupMessages(library(Tovl))
source("data-raw/write_plink.R")

n_sets <- as.integer(Sys.getenv("TOVL_BENCH_SETS", "20000"))
n <- as.integer(Sys.getenv("TOVL_BENCH_SUBJECTS", "4000"))
workers <- as.integer(Sys.getenv("TOVL_BENCH_WORKERS", "8"))
n_planted <- 20L
rho <- 0.6
chisq <- 50

# The fileset, a block of genes at a time; returns the sets, the planted
# ones and the trait.
write_study <- function(prefix) {
  set.seed(20268)
  sizes <- sample(5:20, n_sets, replace = TRUE)
  m <- sum(sizes)
  gene_of <- rep(seq_len(n_sets), sizes)
  variants <- sprintf("v%07d", seq_len(m))
  # Sets by column number: matching names costs a pass over every variant
  # per set.
  sets <- split(seq_len(m), factor(sprintf("gene%05d", gene_of)))
  planted <- sort(sample(n_sets, n_planted))
  covariates <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
  signal <- numeric(n)
  bed <- file(paste0(prefix, ".bed"), "wb")
  writeBin(bed_magic, bed)
  starts <- cumsum(c(1L, sizes))[seq_len(n_sets)]
  for (genes in split(seq_len(n_sets), ceiling(seq_len(n_sets) / 500))) {
    columns <- unlist(lapply(genes, function(g) starts[g] + seq_len(sizes[g]) - 1L))
    first <- columns %in% starts[genes]
    maf <- exp(stats::runif(length(columns), log(0.005), log(0.4)))
    # Two haplotypes per subject, each an AR(1) normal along the gene.
    G <- matrix(0L, n, length(columns))
    for (h in 1:2) {
      latent <- stats::rnorm(n)
      for (j in seq_along(columns)) {
        fresh <- stats::rnorm(n)
        latent <- if (first[j]) fresh else rho * latent + sqrt(1 - rho^2) * fresh
        G[, j] <- G[, j] + (latent < stats::qnorm(maf[j]))
      }
    }
    for (g in intersect(genes, planted)) {
      gene_columns <- starts[g] + seq_len(sizes[g]) - 1L
      rarest <- order(maf[match(gene_columns, columns)])[1:2]
      at <- match(starts[g] - 1L + rarest, columns)
      b <- sqrt(chisq / n / (2 * maf[at] * (1 - maf[at])))
      signal <- signal + drop(G[, at] %*% b)
    }
    G[sample(length(G), round(0.005 * length(G)))] <- NA
    writeBin(bed_bytes(G), bed)
  }
  close(bed)
  write_plink_lists(prefix, variants, sprintf("S%05d", seq_len(n)))
  noise <- sqrt(1 - 2 * n_planted * chisq / n)
  y <- 0.02 * covariates[, "age"] + 0.3 * covariates[, "sex"] + signal + noise * stats::rnorm(n)
  list(sets = sets, planted = names(sets)[planted], covariates = covariates, y = y, m = m)
}

dir <- tempfile("tovl-bench-genome")
dir.create(dir)
prefix <- file.path(dir, "genome")
prep <- system.time(study <- write_study(prefix))[["elapsed"]]
geno <- plink_genotypes(prefix)
y <- stats::setNames(study$y, geno$subjects)
cat(sprintf(paste("Scan of %d sets (%d variants, n = %d, simulation route) on %d workers;",
                  "%d cores detected; study written in %.0f s\n"),
            n_sets, study$m, n, workers, parallel::detectCores(), prep))

options(Tovl.threads = 1)
future::plan(future::multicore, workers = workers)
set.seed(1)
wall <- system.time(
  scan <- adaptive_test(y, geno, study$covariates, method = "simulation", sets = study$sets)
)[["elapsed"]]
future::plan(future::sequential)
table <- as.data.frame(scan)
threshold <- 0.05 / n_sets
is_planted <- table$set %in% study$planted
estimated <- if (is.null(table$estimated)) rep(FALSE, nrow(table)) else table$estimated
hits <- table[is_planted, ]
cat("Planted sets:\n")
print(hits[, intersect(c("set", "n_features", "n_null", "p_adaptive", "p_adaptive_se", "estimated"),
                       names(hits))], row.names = FALSE)
false <- table[!is_planted & table$p_adaptive <= threshold, ]
if (nrow(false) > 0) {
  cat("Null sets below the threshold:\n")
  print(false[, intersect(c("set", "n_features", "mac", "n_null", "p_adaptive", "p_adaptive_se"),
                          names(false))], row.names = FALSE)
}
row <- data.frame(
  sets = n_sets, subjects = n, workers = workers, cores = parallel::detectCores(),
  wall_s = round(wall, 1), goal_s = 300,
  planted_found = sum(hits$p_adaptive <= threshold), planted = n_planted,
  planted_below_1e8 = sum(hits$p_adaptive <= 1e-8),
  planted_max_p = max(hits$p_adaptive), planted_min_p = min(hits$p_adaptive),
  planted_estimated = sum(estimated[is_planted]),
  nulls_estimated = sum(estimated[!is_planted]),
  nulls_below_threshold = sum(table$p_adaptive[!is_planted] <= threshold),
  nulls_past_first_round = sum(table$n_null[!is_planted] > min(table$n_null)),
  draws_total = sum(as.double(table$n_null)))
print(row, row.names = FALSE)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(row, file.path("bench", "results", "genome-tails.csv"), row.names = FALSE)
unlink(dir, recursive = TRUE)
