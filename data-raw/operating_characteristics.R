# Makes data/tovl_operating_characteristics.rda: type I error and power at
# alpha = 0.05 of the options of adaptive_test() on one simulated design,
# and prints the table as Markdown (for R/data.R and the README).
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/operating_characteristics.R
# TOVL_OC_REPS sets the null data sets per row (default 1000; power uses
# half as many). One core, about three minutes at the default.
library(Tovl)
set.seed(20261)

reps <- as.integer(Sys.getenv("TOVL_OC_REPS", "1000"))
n <- 400
m <- 10
n_null <- 200
alpha <- 0.05

# Genotypes: two haplotypes per subject, each from a latent normal chain
# with neighbour correlation 0.6 cut at the variant's frequency, giving
# allele counts whose neighbours correlate at about 0.3.
maf <- exp(seq(log(0.01), log(0.3), length.out = m))
haplotype <- function() {
  z <- matrix(0, n, m)
  z[, 1] <- rnorm(n)
  for (j in 2:m) z[, j] <- 0.6 * z[, j - 1] + sqrt(1 - 0.6^2) * rnorm(n)
  (z < rep(qnorm(maf), each = n)) + 0
}
study <- function() {
  G <- haplotype() + haplotype()
  covariates <- cbind(age = rnorm(n, 50, 10), sex = rbinom(n, 1, 0.5))
  list(G = G, covariates = covariates,
       base = 0.02 * (covariates[, "age"] - 50) + 0.3 * covariates[, "sex"])
}
# The alternative: two of the rarer variants with effects of opposite sign
# (twice as large on the logit scale of the binary trait).
effect <- c(0, 0.9, 0, 0, -0.6, 0, 0, 0, 0, 0)

trait <- function(d, signal, binary) {
  eta <- d$base + signal * (if (binary) 2 else 1) * drop(d$G %*% effect)
  if (binary) rbinom(n, 1, plogis(-2.55 + eta)) else eta + rnorm(n)
}

rows <- list(
  list(option = "default", trait = "quantitative", method = "permutation"),
  list(option = "default", trait = "quantitative", method = "simulation"),
  list(option = "weights = \"beta\"", trait = "quantitative", method = "permutation",
       weights = "beta"),
  list(option = "standardize = TRUE", trait = "quantitative", method = "permutation",
       standardize = TRUE),
  list(option = "standardize = TRUE, powers = Inf", trait = "quantitative",
       method = "permutation", standardize = TRUE, powers = Inf),
  list(option = "powers = 1 (burden)", trait = "quantitative", method = "permutation",
       powers = 1),
  list(option = "default", trait = "binary, 9% cases", method = "simulation"),
  list(option = "default", trait = "binary, 9% cases", method = "permutation"),
  list(option = "standardize = TRUE", trait = "binary, 9% cases", method = "simulation",
       standardize = TRUE),
  list(option = "standardize = TRUE", trait = "binary, 9% cases", method = "permutation",
       standardize = TRUE)
)

p_adaptive <- function(row, signal) {
  d <- study()
  binary <- startsWith(row$trait, "binary")
  y <- trait(d, signal, binary)
  if (binary && length(unique(y)) < 2) return(NA)
  fit <- adaptive_test(y, d$G, d$covariates, family = if (binary) "binomial" else "gaussian",
                       powers = if (is.null(row$powers)) c(1:8, Inf) else row$powers,
                       method = row$method, n_null = n_null, weights = row$weights,
                       standardize = isTRUE(row$standardize))
  fit$p.adaptive
}

table <- do.call(rbind, lapply(rows, function(row) {
  null <- replicate(reps, p_adaptive(row, 0))
  alternative <- replicate(reps %/% 2, p_adaptive(row, 1))
  data.frame(trait = row$trait, method = row$method, option = row$option,
             type_I_error = mean(null <= alpha, na.rm = TRUE),
             power = mean(alternative <= alpha, na.rm = TRUE), stringsAsFactors = FALSE)
}))
table$mc_se <- sqrt(alpha * (1 - alpha) / reps)
tovl_operating_characteristics <- table
print(table, digits = 3)
cat("\n| trait | method | option | type I error | power |\n|---|---|---|---|---|\n")
cat(sprintf("| %s | %s | `%s` | %.3f | %.3f |\n", table$trait, table$method, table$option,
            table$type_I_error, table$power), sep = "")
save(tovl_operating_characteristics, file = "data/tovl_operating_characteristics.rda",
     compress = "xz", version = 2)
