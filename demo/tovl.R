# An adaptive power-sum association test on the example study: is gene "B"
# associated with the quantitative trait, after adjusting for age and sex?
# The null distribution comes once from permutations of the residuals and
# once from simulation of the scores; then all three genes are scanned.
# The plots go to a PNG file (TOVL_DEMO_PNG, or tovl-demo.png here).
library(Tovl)

d <- tovl_example
gene_b <- d$G[, d$genes == "B"]
powers <- c(1:8, Inf)

set.seed(2026)
by_permutation <- adaptive_test(d$y, gene_b, d$covariates, powers = powers,
                                method = "permutation", n_null = 5000)
by_simulation <- adaptive_test(d$y, gene_b, d$covariates, powers = powers,
                               method = "simulation", n_null = 5000)

cat("== Gene B, permutation of the residuals ==\n")
print(by_permutation)
cat("\n== Gene B, simulation of the scores ==\n")
print(summary(by_simulation))

cat("\n== All genes, binary trait (logistic null model), 2 processes ==\n")
sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
scan <- adaptive_test(d$status, sets, d$covariates, family = "binomial",
                      powers = powers, method = "permutation", n_null = 2000,
                      cores = 2)
print(summary(scan), row.names = FALSE, digits = 3)

path <- Sys.getenv("TOVL_DEMO_PNG", file.path(getwd(), "tovl-demo.png"))
# The plot along the genome needs the positions of the sets.
along_genome <- !is.null(attr(scan, "positions"))
grDevices::png(path, width = if (along_genome) 1500 else 1200, height = 900, res = 110)
graphics::par(mfrow = c(2, if (along_genome) 3 else 2))
plot(by_permutation)
plot(by_permutation, power = Inf)
plot(by_simulation, power = 2)
plot(scan, type = "qq")
if (along_genome) plot(scan, type = "genome")
invisible(grDevices::dev.off())
cat("\nPlots saved to", path, "\n")
