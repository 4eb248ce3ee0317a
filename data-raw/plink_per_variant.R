# Per-variant score tests of a scan (per_variant = TRUE, family = "binomial")
# against plink1.9 --logistic (Wald) and --assoc (allelic chi-square) on real
# genotypes: snpStats' for.exercise (chromosome 10, 1,000 subjects, trait cc),
# its first 2,000 variants in 200 sets of 10. Writes
# data-raw/plink_per_variant.csv (agreement of the p-values). Run from the
# package root with the package installed: Rscript data-raw/plink_per_variant.R
suppressPackageStartupMessages({library(Tovl); library(snpStats)})
data(for.exercise, package = "snpStats")
snps <- snps.10[, 1:2000]
dir <- tempfile("pv")
dir.create(dir)
prefix <- file.path(dir, "fe")
write.plink(prefix, snps = snps, pedigree = rownames(snps), id = rownames(snps),
            father = rep(0, nrow(snps)), mother = rep(0, nrow(snps)), sex = rep(1, nrow(snps)),
            phenotype = subject.support$cc + 1,
            chromosome = rep(10, 2000), genetic.distance = rep(0, 2000),
            position = snp.support$position[1:2000],
            allele.1 = as.character(snp.support$A1[1:2000]),
            allele.2 = as.character(snp.support$A2[1:2000]))
for (test in c("--logistic", "--assoc")) {
  system2("plink1.9", c("--bfile", prefix, test, "--allow-no-sex", "--out", prefix, "--silent"))
}
logistic <- read.table(paste0(prefix, ".assoc.logistic"), header = TRUE)
assoc <- read.table(paste0(prefix, ".assoc"), header = TRUE)
geno <- plink_genotypes(prefix)
y <- setNames(subject.support$cc, geno$subjects)
sets <- split(geno$variants, rep(1:200, each = 10))
names(sets) <- paste0("s", names(sets))
set.seed(1)
# The score tests do not depend on the null draws: a few are enough.
scan <- suppressWarnings(adaptive_test(y, geno, family = "binomial", sets = sets,
                                       per_variant = TRUE, n_null = 100, stopping = "none"))
v <- as.data.frame(scan, level = "variant")
v <- v[!duplicated(v$variant), ]
m <- merge(v, logistic[, c("SNP", "P")], by.x = "variant", by.y = "SNP")
m <- merge(m, setNames(assoc[, c("SNP", "P")], c("SNP", "P_assoc")), by.x = "variant",
           by.y = "SNP")
ok <- is.finite(m$P) & is.finite(m$p)

agreement <- data.frame(
  plink = c("--logistic", "--assoc"), variants = sum(ok),
  cor_log10_p = c(cor(-log10(m$p[ok]), -log10(m$P[ok])),
                  cor(-log10(m$p[ok]), -log10(m$P_assoc[ok]))),
  median_abs_log10_ratio = c(median(abs(log10(m$p[ok] / m$P[ok]))),
                             median(abs(log10(m$p[ok] / m$P_assoc[ok])))))
print(agreement)
utils::write.csv(agreement, "data-raw/plink_per_variant.csv", row.names = FALSE)
