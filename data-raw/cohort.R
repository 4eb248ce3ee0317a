# Makes data/tovl_cohort.rda: a gene scan of a simulated case-control
# cohort written as a PLINK fileset, analysed with the defaults of
# adaptive_test() and with the choices they replaced (no weights; the
# fileset's allele coding as given). The cohort: 3,000 subjects, 22% cases,
# age and sex in a data frame (in another row order than the .fam), 300
# genes of 5 to 60 variants, 60% of variants with a minor allele frequency
# below 1%, three causal genes whose rare variants raise the risk. The
# .bim's first allele is the major one for a random half of the variants,
# as many pipelines write it. Run from the package root after
# `make install`:
#   R_LIBS=.lib Rscript data-raw/cohort.R
# TOVL_COHORT_CORES sets the local workers (default 8).
library(Tovl)
source("data-raw/write_plink.R")
set.seed(20262)

n <- 3000
n_genes <- 300
cores <- as.integer(Sys.getenv("TOVL_COHORT_CORES", "8"))
size <- sample(5:60, n_genes, replace = TRUE)
gene <- rep(sprintf("GENE%03d", seq_len(n_genes)), size)
m <- length(gene)
rare <- runif(m) < 0.6
maf <- ifelse(rare, exp(runif(m, log(5e-4), log(0.01))), exp(runif(m, log(0.01), log(0.4))))
G <- vapply(maf, function(f) rbinom(n, 2, f), numeric(n))
colnames(G) <- sprintf("var%05d", seq_len(m))
subjects <- sprintf("P%05d", seq_len(n))
rownames(G) <- subjects

# Three causal genes: half of their rare variants raise the log odds by
# 1.6 per copy.
causal_genes <- sprintf("GENE%03d", c(17, 142, 263))
causal <- gene %in% causal_genes & rare & runif(m) < 1 / 2
age <- rnorm(n, 55, 10)
sex <- rbinom(n, 1, 0.5)
eta <- 0.03 * (age - 55) + 0.3 * sex + drop(G[, causal, drop = FALSE] %*% rep(1.6, sum(causal)))
intercept <- uniroot(function(a) mean(plogis(a + eta)) - 0.22, c(-10, 5))$root
status <- rbinom(n, 1, plogis(intercept + eta))

# The fileset counts the first allele of the .bim; for half the variants
# that is the major allele.
major_first <- runif(m) < 0.5
in_file <- G
in_file[, major_first] <- 2 - in_file[, major_first]
prefix <- file.path(tempdir(), "cohort")
write_plink(prefix, in_file, subjects = subjects,
            chromosome = rep(1:22, length.out = n_genes)[match(gene, unique(gene))],
            position = 1000L * seq_len(m))
frame <- data.frame(status = status, age = age, sex = factor(sex, labels = c("female", "male")),
                    row.names = subjects)[sample(n), ]
geno <- plink_genotypes(prefix)
sets <- split(colnames(G), factor(gene, levels = unique(gene)))

scan_with <- function(...) {
  set.seed(20263)
  as.data.frame(adaptive_test(status ~ age + sex, geno, data = frame, family = "binomial",
                              sets = sets, cores = cores, ...))
}
timing <- system.time(defaults <- scan_with())
unweighted <- scan_with(weights = NULL)
as_given <- scan_with(weights = NULL, coding = genotype_coding(minor_allele = FALSE))

lambda <- function(p) median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1)
tovl_cohort <- data.frame(
  set = defaults$set, causal = defaults$set %in% causal_genes,
  n_variants = as.integer(table(factor(gene, levels = unique(gene)))),
  p_defaults = defaults$p_adaptive, p_unweighted = unweighted$p_adaptive,
  p_as_coded = as_given$p_adaptive, n_null = as.integer(defaults$n_null),
  stringsAsFactors = FALSE)
attr(tovl_cohort, "lambda") <- c(defaults = lambda(defaults$p_adaptive),
                                 unweighted = lambda(unweighted$p_adaptive),
                                 as_coded = lambda(as_given$p_adaptive))
save(tovl_cohort, file = "data/tovl_cohort.rda", compress = "xz")

cat(sprintf("cohort: %d subjects, %.1f%% cases, %d variants (%.0f%% rare), %d causal variants\n",
            n, 100 * mean(status), m, 100 * mean(rare), sum(causal)))
cat(sprintf("default scan: %.0f s on %d workers (%d cores)\n", timing[["elapsed"]], cores,
            parallel::detectCores()))
bonferroni <- 0.05 / n_genes
show <- tovl_cohort[tovl_cohort$causal, ]
show$rank_defaults <- rank(tovl_cohort$p_defaults)[tovl_cohort$causal]
show$rank_unweighted <- rank(tovl_cohort$p_unweighted)[tovl_cohort$causal]
print(show, row.names = FALSE)
cat(sprintf("Bonferroni threshold %.2g; lambda: %s\n", bonferroni,
            paste(sprintf("%s %.3f", names(attr(tovl_cohort, "lambda")),
                          attr(tovl_cohort, "lambda")), collapse = ", ")))
cat(sprintf("sets passing: defaults %d (causal %d), unweighted %d, as coded %d\n",
            sum(tovl_cohort$p_defaults < bonferroni),
            sum(tovl_cohort$p_defaults < bonferroni & tovl_cohort$causal),
            sum(tovl_cohort$p_unweighted < bonferroni), sum(tovl_cohort$p_as_coded < bonferroni)))
