# Makes data/tovl_example.rda: a simulated study of 400 subjects with a
# quantitative and a binary trait, two covariates and the minor-allele counts
# of 24 variants in three genes; only gene "B" is associated with the traits.
# Run from the package root: Rscript data-raw/tovl_example.R
set.seed(20260)

n <- 400
genes <- rep(c("A", "B", "C"), times = c(8, 6, 10))
maf <- runif(length(genes), 0.03, 0.3)
G <- vapply(maf, function(p) rbinom(n, 2, p), integer(n))
colnames(G) <- paste0(genes, ave(seq_along(genes), genes, FUN = seq_along))

covariates <- cbind(age = round(rnorm(n, 50, 10)), sex = rbinom(n, 1, 0.5))

# Two variants of gene B carry effects of opposite sign: the sum of the scores
# nearly cancels, while the higher powers and the maximum pick them up.
effect <- setNames(numeric(ncol(G)), colnames(G))
effect[c("B2", "B5")] <- c(0.25, -0.2)
signal <- drop(G %*% effect)

y <- round(1 + 0.02 * covariates[, "age"] + 0.3 * covariates[, "sex"] + signal +
             rnorm(n), 3)
status <- rbinom(n, 1, plogis(-1 + 0.02 * (covariates[, "age"] - 50) + 2 * signal))

tovl_example <- list(y = y, status = status, G = G, covariates = covariates,
                     genes = genes)
save(tovl_example, file = "data/tovl_example.rda", compress = "xz", version = 2)
