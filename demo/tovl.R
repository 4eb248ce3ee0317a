# An adaptive power-sum association test on the example study: is gene "B"
# associated with the quantitative trait, after adjusting for age and sex?
# The null distribution comes once from permutations of the residuals and
# once from simulation of the scores; then all three genes are scanned from
# the study's PLINK fileset (about 1% of its calls missing, imputed by the
# variant mean) for the binary trait, by the route that holds its level
# for binary traits (the parametric bootstrap, the default), with a progress
# bar and early stopping of the draws.
# The example's variants are common (minor allele frequencies 0.1 to 0.3),
# so they are tested unweighted: the default Beta(1, 25) weights are for
# rare variants and would all but silence them.
# The plots go to a PNG file (TOVL_DEMO_PNG, or tovl-demo.png here).
library(Tovl)

d <- tovl_example
gene_b <- d$G[, d$genes == "B"]
powers <- c(1:8, Inf)

set.seed(2026)
by_permutation <- adaptive_test(d$y, gene_b, d$covariates, powers = powers,
                                method = "permutation", n_null = 5000, weights = NULL)
by_simulation <- adaptive_test(d$y, gene_b, d$covariates, powers = powers,
                               method = "simulation", n_null = 5000, weights = NULL)

cat("== Gene B, permutation of the residuals ==\n")
print(by_permutation)
cat("\n== Gene B, simulation of the scores ==\n")
print(summary(by_simulation))

cat("\n== All genes from the PLINK fileset, binary trait (logistic null model), 2 workers ==\n")
sets <- split(colnames(d$G), d$genes)
status <- d$status
genotypes <- plink_genotypes(file.path(system.file("extdata", package = "Tovl"), "tovl_example"))
names(status) <- genotypes$subjects
progressr::handlers("txtprogressbar")
scan <- progressr::with_progress(enable = TRUE, {
  adaptive_test(status, genotypes, d$covariates, family = "binomial", powers = powers,
                n_null = 20000, sets = sets, cores = 2, weights = NULL,
                stopping = early_stopping(hits = 10, first_round = 500))
})
cat("\n")
summary(scan)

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
