# A real-data check of the default weightings: snpStats' for.exercise
# (1,000 subjects of a case-control study, 28,501 SNPs of one chromosome,
# the cc trait and the stratum covariate), scanned in windows of 100 kb of
# position by the default call (the weightings() family) and by Beta(1, 25)
# weights alone, on the same streams. The windows holding the strongest
# per-SNP associations (logistic score tests with the stratum, snpStats'
# snp.rhs.tests) should rank near the top. Writes
# data-raw/real_data_windows.csv (one row per window) and prints the ranks
# of the windows of the ten strongest SNPs.
#
# Rscript data-raw/real_data_windows.R [cores] [n_null]
library(Tovl)
suppressPackageStartupMessages(library(snpStats))
args <- commandArgs(trailingOnly = TRUE)
cores <- if (length(args) >= 1) as.integer(args[1]) else 6L
n_null <- if (length(args) >= 2) as.numeric(args[2]) else 1e5
data(for.exercise, package = "snpStats")
G <- as(snps.10, "numeric")
position <- snp.support$position
window <- floor(position / 1e5)
sets <- split(colnames(G), window)
sets <- sets[lengths(sets) >= 2]
y <- subject.support$cc
stratum <- model.matrix(~ stratum, subject.support)[, -1, drop = FALSE]
names(y) <- rownames(stratum) <- rownames(G)

per_snp <- snp.rhs.tests(cc ~ stratum, family = "binomial", data = subject.support,
                         snp.data = snps.10)
snp_p <- setNames(p.value(per_snp), colnames(G))
scan <- function(weights) {
  set.seed(2026)
  as.data.frame(adaptive_test(y, G, stratum, family = "binomial", sets = sets,
                              weights = weights, cores = cores, n_null = n_null))
}
started <- Sys.time()
default <- scan("auto")
beta <- scan("beta")
best_snp <- vapply(sets[default$set], function(s) min(snp_p[s], na.rm = TRUE), 0)
table <- data.frame(set = default$set, n_features = default$n_features, best_snp_p = best_snp,
                    p_default = default$p_adaptive, p_beta = beta$p_adaptive,
                    smallest_weighting = default$smallest_weighting)
table$rank_default <- rank(table$p_default, ties.method = "min")
table$rank_beta <- rank(table$p_beta, ties.method = "min")
table$rank_snp <- rank(table$best_snp_p, ties.method = "min")
utils::write.csv(table, "data-raw/real_data_windows.csv", row.names = FALSE)
top <- table[order(table$best_snp_p), ][1:10, ]
print(top, digits = 3, row.names = FALSE)
cat(sprintf("%d windows; Spearman with the best SNP's p: default %.2f, Beta alone %.2f\n",
            nrow(table), stats::cor(table$rank_default, table$rank_snp, method = "spearman"),
            stats::cor(table$rank_beta, table$rank_snp, method = "spearman")))
cat(sprintf("n_null = %g, %d cores, %.0f s\n", n_null, cores,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
