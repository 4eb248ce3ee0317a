# Per-variant score tests of a scan beside PLINK 1.9's logistic regression
# (Wald tests) on real genotypes: snpStats' for.exercise (1,000 subjects,
# case-control status, stratum as a covariate), written as a PLINK fileset.
# Writes data-raw/variant_tests_plink.csv: the agreement of the two p-values
# (rank correlation, median and 99th percentile of |log10 ratio|).
# Run from the source tree with the package installed: Rscript
# data-raw/variant_tests_plink.R (needs plink1.9 on the path).
suppressPackageStartupMessages({
  library(Tovl)
  library(snpStats)
})
source("data-raw/write_plink.R")
data(for.exercise, package = "snpStats")
counts <- methods::as(snps.10, "numeric")
# Variants with calls and a minor allele in at least 10 subjects' worth.
keep <- which(colSums(!is.na(counts)) > 900 &
              pmin(colMeans(counts, na.rm = TRUE), 2 - colMeans(counts, na.rm = TRUE)) > 0.01)
counts <- counts[, keep[seq_len(min(2000L, length(keep)))]]
dir <- tempfile("plink")
dir.create(dir)
prefix <- file.path(dir, "exercise")
subjects <- rownames(counts)
write_plink(prefix, counts, subjects = subjects, variants = colnames(counts),
            position = snp.support[colnames(counts), "position"])
status <- subject.support[subjects, "cc"]
stratum <- as.integer(subject.support[subjects, "stratum"] == "CEU")
utils::write.table(data.frame(subjects, subjects, status + 1L), file.path(dir, "pheno.txt"),
                   quote = FALSE, row.names = FALSE, col.names = FALSE)
utils::write.table(data.frame(subjects, subjects, stratum), file.path(dir, "covar.txt"),
                   quote = FALSE, row.names = FALSE, col.names = FALSE)
stopifnot(system2("plink1.9", c("--bfile", prefix, "--pheno", file.path(dir, "pheno.txt"),
                                "--covar", file.path(dir, "covar.txt"), "--logistic",
                                "--hide-covar", "--allow-no-sex", "--out",
                                file.path(dir, "out")), stdout = FALSE) == 0)
plink <- utils::read.table(file.path(dir, "out.assoc.logistic"), header = TRUE)

y <- stats::setNames(status, subjects)
sets <- split(colnames(counts), ceiling(seq_len(ncol(counts)) / 20))
set.seed(1)
scan <- suppressWarnings(adaptive_test(y, plink_genotypes(prefix), stratum, family = "binomial",
                                       method = "simulation", n_null = 100, stopping = "none",
                                       sets = sets, per_variant = TRUE))
ours <- as.data.frame(scan, level = "variant")
both <- merge(ours, plink[, c("SNP", "P")], by.x = "variant", by.y = "SNP")
both <- both[is.finite(both$P), ]
ratio <- abs(log10(both$p / both$P))
result <- data.frame(n_variants = nrow(both),
                     spearman = stats::cor(both$p, both$P, method = "spearman"),
                     median_abs_log10_ratio = stats::median(ratio),
                     q99_abs_log10_ratio = unname(stats::quantile(ratio, 0.99)),
                     smallest_p_ours = min(both$p), smallest_p_plink = min(both$P))
print(result)
utils::write.csv(result, "data-raw/variant_tests_plink.csv", row.names = FALSE)
