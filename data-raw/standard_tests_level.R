# Level of the three standard tests of the power table (burden, quadratic,
# max-|Z|, data-raw/power_designs.R) under the null of its binary design
# (20% prevalence, rare variants), where the score's normal approximation
# is least safe: the share of null data sets rejected at 0.05, 0.01 and
# 0.001, its binomial standard error, and each test's empirical alpha
# quantile of p (the threshold at which it would hold the level, for a
# power comparison at the true level). max-|Z| is counted over 1e4 draws
# here. With these thresholds, each test's power at its true level on the
# binary design's data sets of data-raw/weightings_power_pvalues.csv (run
# data-raw/weightings_power.R first), column power_at_level. Writes
# data-raw/standard_tests_level.csv.
#
# Rscript data-raw/standard_tests_level.R [null data sets]
library(Tovl)
args <- commandArgs(trailingOnly = TRUE)
count <- if (length(args) >= 1) as.integer(args[1]) else 20000L
RNGkind("L'Ecuyer-CMRG")
set.seed(7)
source("data-raw/power_designs.R")

started <- Sys.time()
p <- t(replicate(count, {
  d <- draw_data(designs$binary_rare, null = TRUE)
  standard_tests(d$y, d$G, d$family, draws = 1e4)
}))
alphas <- c(0.05, 0.01, 0.001)
table <- do.call(rbind, lapply(colnames(p), function(test) {
  rate <- vapply(alphas, function(a) mean(p[, test] <= a), numeric(1))
  data.frame(design = "binary_rare", test = test, null_data_sets = count, alpha = alphas,
             rate = rate, se = sqrt(alphas * (1 - alphas) / count),
             threshold = signif(stats::quantile(p[, test], alphas, type = 1, names = FALSE), 4))
}))
power <- utils::read.csv("data-raw/weightings_power_pvalues.csv")
power <- power[power$design == "binary_rare" & !power$null, ]
table$power_at_level <- mapply(function(test, threshold) mean(power[[test]] <= threshold),
                               table$test, table$threshold)
table$power_data_sets <- nrow(power)
utils::write.csv(table, "data-raw/standard_tests_level.csv", row.names = FALSE)
print(table, digits = 3)
cat(sprintf("%d null data sets, %.0f s\n", count,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
