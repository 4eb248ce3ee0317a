# Permutation and bootstrap scans whose sets share their null draws, beside
# the same scans drawing per set and beside plink1.9's set test, which draws
# one permutation of the trait per replicate for the whole genome: a PLINK
# fileset of n = 2,000 subjects and 20,000 variants in 1,180 sets of 5-30
# consecutive variants, 1,000 draws per set (no stopping), a quantitative
# trait (permutation; plink1.9 --assoc qt) and a case/control one (1,000
# cases; bootstrap; plink1.9 --assoc allelic chi-square). Reports each
# run's wall time and microseconds per set and draw (set-permutation), and
# the ratios; checks that the shared scans give the same table on 1 and on
# 2 workers. Writes bench/results/shared-draws.csv.
# TOVL_BENCH_CORES (default 1): plink1.9's threads, the scan's workers and
# its compiled-code threads.
# Run from the package root: Rscript bench/bench-shared-draws.R
suppressPackageStartupMessages(library(Tovl))
source("data-raw/write_plink.R")

cores <- as.integer(Sys.getenv("TOVL_BENCH_CORES", "1"))
n <- 2000L
n_sets <- 1180L
n_variants <- 20000L
n_null <- 1000L
stopifnot(nzchar(Sys.which("plink1.9")))
plink_version <- system2("plink1.9", "--version", stdout = TRUE)[1L]

set.seed(35)
dir <- tempfile("tovl-bench-shared")
dir.create(dir)
prefix <- file.path(dir, "genome")
# Set sizes of 5-30 adding up to the variant count.
sizes <- sample(5:30, n_sets, replace = TRUE)
change <- n_variants - sum(sizes)
movable <- which(if (change > 0) sizes < 30L else sizes > 5L)
moved <- sample(movable, abs(change))
sizes[moved] <- sizes[moved] + sign(change)
stopifnot(sum(sizes) == n_variants, all(sizes >= 5L), all(sizes <= 30L))
variants <- sprintf("v%05d", seq_len(n_variants))
sets <- split(variants, factor(sprintf("set%04d", rep(seq_len(n_sets), sizes))))
maf <- stats::runif(n_variants, 0.01, 0.4)
G <- vapply(maf, function(p) stats::rbinom(n, 2, p), integer(n))
subjects <- sprintf("S%04d", seq_len(n))
write_plink(prefix, G, subjects = subjects, variants = variants)
rm(G)
set_file <- file.path(dir, "genome.set")
writeLines(unlist(lapply(names(sets), function(s) c(s, sets[[s]], "END", ""))), set_file)
traits <- list(quantitative = stats::rnorm(n),
               binary = sample(rep(c(0, 1), each = n / 2)))

# plink1.9's set test with `n_null` permutations, in seconds.
plink_seconds <- function(trait) {
  pheno <- file.path(dir, "pheno.txt")
  coded <- if (trait == "binary") traits$binary + 1 else traits$quantitative
  utils::write.table(data.frame(subjects, subjects, coded), pheno, quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  args <- c("--bfile", prefix, "--pheno", pheno, "--assoc", sprintf("mperm=%d", n_null),
            "set-test", "--set", set_file, "--threads", cores, "--allow-no-sex",
            "--out", file.path(dir, paste0("plink-", trait)), "--silent")
  time <- system.time(status <- system2("plink1.9", args))
  stopifnot(status == 0)
  c(wall = time[["elapsed"]], cpu = time[["user.child"]] + time[["sys.child"]])
}

# A Tovl scan of every set with `n_null` draws per set, in seconds, and
# its table.
tovl_scan <- function(trait, shared, workers = cores) {
  geno <- plink_genotypes(prefix)
  y <- stats::setNames(traits[[trait]], subjects)
  method <- if (trait == "binary") "bootstrap" else "permutation"
  family <- if (trait == "binary") "binomial" else "gaussian"
  # As many compiled-code threads as plink1.9 gets.
  old <- options(Tovl.share_draws = shared, Tovl.threads = cores)
  on.exit(options(old))
  set.seed(1)
  time <- system.time(scan <- suppressWarnings(
    adaptive_test(y, geno, family = family, method = method, n_null = n_null,
                  stopping = "none", sets = sets, cores = workers,
                  control = scan_control(progress = FALSE))))
  # The CPU of the session and of the workers it waited for.
  list(wall = time[["elapsed"]], cpu = sum(time[c("user.self", "sys.self", "user.child",
                                                  "sys.child")]),
       table = as.data.frame(scan))
}

per_draw <- function(seconds) 1e6 * seconds / (n_sets * n_null)
rows <- list()
for (trait in names(traits)) {
  plink <- plink_seconds(trait)
  alone <- tovl_scan(trait, FALSE)
  shared <- tovl_scan(trait, TRUE)
  # The same table whatever the plan.
  other <- tovl_scan(trait, TRUE, workers = if (cores == 1L) 2L else 1L)
  stopifnot(identical(shared$table, other$table))
  rows[[trait]] <- data.frame(
    trait = trait, method = if (trait == "binary") "bootstrap" else "permutation",
    cores = cores, plink_s = plink[["wall"]], per_set_s = alone$wall, shared_s = shared$wall,
    plink_us = per_draw(plink[["wall"]]), per_set_us = per_draw(alone$wall),
    shared_us = per_draw(shared$wall), shared_over_plink = shared$wall / plink[["wall"]],
    per_set_over_shared = alone$wall / shared$wall,
    plink_cpu_us = per_draw(plink[["cpu"]]), per_set_cpu_us = per_draw(alone$cpu),
    shared_cpu_us = per_draw(shared$cpu), cpu_shared_over_plink = shared$cpu / plink[["cpu"]])
}
results <- do.call(rbind, rows)
cat(sprintf(paste("%s; n = %d, %d variants in %d sets of 5-30, %d draws per set;",
                  "%d core(s) of %d detected, load average %s\n"),
            plink_version, n, n_variants, n_sets, n_null, cores, parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(results, row.names = FALSE, digits = 3)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(results, "bench/results/shared-draws.csv", row.names = FALSE)
unlink(dir, recursive = TRUE)
