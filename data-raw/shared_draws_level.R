# Level of the permutation and bootstrap routes in scans whose sets share
# their null draws (TOVL_LEVEL_PER_SET=1 adds the same scans drawing per
# set, for comparison): 100 null traits
# over one genotype matrix of n = 400 subjects (rare and common variants,
# some in perfect LD, allele frequencies that follow an ancestry covariate),
# each scanned in 200 sets of 5-20 variants with the defaults (the weighting
# family, early stopping up to 1e5 draws). Permutation on a skewed
# quantitative trait with covariates, the bootstrap on a binary trait with
# 10% cases. Rejection rates at 0.05, 0.01 and 0.001 over the 20,000 set
# p-values of each kind, with their Monte Carlo standard errors from the
# spread over the 100 traits (the sets of one scan are correlated, more so
# with shared draws, so a binomial error would understate it). Writes
# data-raw/shared_draws_level.csv. TOVL_LEVEL_CORES: the cores used
# (default 4 or fewer).
# Run from the package root: Rscript data-raw/shared_draws_level.R
suppressPackageStartupMessages(library(Tovl))

n <- 400L
n_traits <- 100L
n_sets <- 200L
levels <- c(0.05, 0.01, 0.001)
cores <- as.integer(Sys.getenv("TOVL_LEVEL_CORES", min(4L, parallel::detectCores())))

set.seed(20261221)
ancestry <- stats::rnorm(n)
covariates <- cbind(ancestry = ancestry, age = stats::rnorm(n, 50, 10),
                    sex = stats::rbinom(n, 1, 0.5))
sizes <- sample(5:20, n_sets, replace = TRUE)
m <- sum(sizes)
rare <- stats::runif(m) < 0.4
maf <- ifelse(rare, stats::runif(m, 0.002, 0.02), stats::runif(m, 0.05, 0.4))
# Frequencies that move with ancestry, so the covariate confounds.
G <- vapply(seq_len(m), function(j) {
  p <- stats::plogis(stats::qlogis(maf[j]) + 0.4 * ancestry)
  stats::rbinom(n, 2, p)
}, integer(n))
# One variant in ten a copy of its neighbour: perfect LD within a set.
copies <- which(stats::runif(m) < 0.1 & seq_len(m) > 1)
G[, copies] <- G[, copies - 1L]
colnames(G) <- sprintf("v%04d", seq_len(m))
sets <- split(colnames(G), factor(sprintf("s%03d", rep(seq_len(n_sets), sizes))))

# The traits of replicate r: skewed (centred chi-square errors) and binary.
trait <- function(r, kind) {
  set.seed(1000 + r)
  eta <- 0.5 * ancestry + 0.02 * (covariates[, "age"] - 50) + 0.3 * covariates[, "sex"]
  if (kind == "quantitative") eta + (stats::rchisq(n, 2) - 2) / 2
  else stats::rbinom(n, 1, stats::plogis(stats::qlogis(0.1) + eta))
}

rates <- function(r, kind, shared) {
  method <- if (kind == "quantitative") "permutation" else "bootstrap"
  family <- if (kind == "quantitative") "gaussian" else "binomial"
  options(Tovl.share_draws = shared)
  set.seed(2000 + r)
  scan <- adaptive_test(trait(r, kind), G, covariates, family = family, method = method,
                        sets = sets, control = scan_control(progress = FALSE))
  p <- as.data.frame(scan)$p_adaptive
  c(vapply(levels, function(u) mean(p <= u), 0), draws = mean(as.data.frame(scan)$n_null))
}

rows <- list()
for (kind in c("quantitative", "binary")) {
  for (shared in if (nzchar(Sys.getenv("TOVL_LEVEL_PER_SET"))) c(TRUE, FALSE) else TRUE) {
    started <- Sys.time()
    per_trait <- do.call(rbind, parallel::mclapply(seq_len(n_traits), rates, kind = kind,
                                                   shared = shared, mc.cores = cores))
    seconds <- as.double(difftime(Sys.time(), started, units = "secs"))
    for (k in seq_along(levels)) {
      rows[[length(rows) + 1L]] <- data.frame(
        route = if (kind == "quantitative") "permutation" else "bootstrap", trait = kind,
        draws = if (shared) "shared" else "per set", level = levels[k],
        rate = mean(per_trait[, k]), se = stats::sd(per_trait[, k]) / sqrt(n_traits),
        mean_draws = mean(per_trait[, "draws"]), seconds = seconds)
    }
  }
}
results <- do.call(rbind, rows)
cat(sprintf("%d null traits x %d sets, n = %d, %d variants; %d cores\n",
            n_traits, n_sets, n, m, cores))
print(results, row.names = FALSE, digits = 3)
utils::write.csv(results, "data-raw/shared_draws_level.csv", row.names = FALSE)
