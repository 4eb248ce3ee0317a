# Power of the default adaptive test (powers x the weightings() family)
# against three standard tests, and its level, on five designs: three rare
# causal variants in one direction; rare causal variants in both
# directions; one common causal variant among rare ones; half the variants
# causal; a binary trait at 20% prevalence with rare causal variants.
# Standard tests, each with Beta(1, 25) weights of the minor allele
# frequency (the field's usual choice): the burden test (weighted sum of
# the scores, normal p-value), the quadratic test sum_j w_j^2 U_j^2 with
# its p-value from a numerical inversion of the characteristic function of
# the weighted chi-squared sum (Imhof's integral, below), and max-|Z| (the
# largest standardised score, its p-value counted over 1e5 draws of
# N(0, V)).
#
# The call is the default one, adaptive_test(y, G, family = family): rounds
# of null draws that stop once the p-value is settled, and tail estimation
# of a test still going after 10,000 draws, on the default route of the
# binary trait (the bootstrap); the quantitative traits take
# method = "simulation" (their default route, permutation, counts up to
# 1e6 shuffles for a p-value below 1e-5, about a minute a data set). To
# show where power goes, each data set is also tested by the adaptive test
# over the powers with the Beta weights alone (weights = "beta", same
# route), and the package's own p-value of the Beta-weighted power-2
# statistic (the quadratic test on the route's null draws) is kept.
#
# Every test sees the same data sets (data set i of a design is drawn from
# the i-th random stream of the seed, whatever the number of cores), so the
# comparisons are paired; the standard error of each rate, and of the
# default's share of the best standard test (recomputed as the best in each
# resample), is a bootstrap over the data sets. The null data sets of the
# four quantitative designs are one set (their null is the same).
#
# Writes data-raw/weightings_power.csv (rates) and
# data-raw/weightings_power_pvalues.csv (every data set's p-values).
#
# Rscript data-raw/weightings_power.R [power replicates] [null replicates] [cores]
#   [route of the quantitative traits]
library(Tovl)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
null_reps <- if (length(args) >= 2) as.integer(args[2]) else 1000L
cores <- if (length(args) >= 3) as.integer(args[3]) else 4L
quantitative_route <- if (length(args) >= 4) args[4] else "simulation"
RNGkind("L'Ecuyer-CMRG")
set.seed(31)
options(Tovl.threads = 1)

alphas <- c(0.05, 0.01, 0.001)
standard <- c("burden", "quadratic", "max_z")

source("data-raw/power_designs.R")

one_data_set <- function(design, null, stream) {
  assign(".Random.seed", stream, envir = globalenv())
  d <- draw_data(design, null)
  method <- if (d$family == "binomial") "auto" else quantitative_route
  default <- adaptive_test(d$y, d$G, family = d$family, method = method)
  beta <- suppressMessages(adaptive_test(d$y, d$G, family = d$family, method = method,
                                         weights = "beta"))
  smallest <- which.min(default$p.value)
  c(default = default$p.adaptive, beta_alone = beta$p.adaptive,
    beta_quadratic = beta$p.value[[2L]], smallest_p = default$p.value[[smallest]],
    smallest = unname(smallest), standard_tests(d$y, d$G, d$family))
}

# Data set i of a group is drawn from the i-th stream after the group's own
# (each group starts on its own substream). A call that fails is counted
# and its message printed, and the rates are over the data sets that ran.
run_group <- function(design, null, count, seed) {
  streams <- Reduce(function(s, i) parallel::nextRNGStream(s), seq_len(count - 1L),
                    accumulate = TRUE, init = seed)
  p <- parallel::mclapply(streams, function(s) {
    tryCatch(one_data_set(design, null, s), error = conditionMessage)
  }, mc.cores = cores, mc.preschedule = FALSE)
  failed <- vapply(p, is.character, logical(1))
  if (any(failed)) print(table(unlist(p[failed])))
  structure(do.call(rbind, p[!failed]), failed = sum(failed))
}

# The rates, and the default's share of the best standard test, with
# bootstrap standard errors over the data sets.
rates <- function(p, alpha, resamples = 2000L) {
  reject <- p[, c("default", "beta_alone", "beta_quadratic", standard)] <= alpha
  share <- function(rows) {
    rate <- colMeans(reject[rows, , drop = FALSE])
    c(rate, default_over_best = rate[["default"]] / max(rate[standard]))
  }
  observed <- share(seq_len(nrow(p)))
  boot <- replicate(resamples, share(sample.int(nrow(p), replace = TRUE)))
  se <- apply(boot, 1L, function(x) stats::sd(x[is.finite(x)]))
  names(se) <- paste0(names(se), "_se")
  c(observed, se)
}

started <- Sys.time()
groups <- c(lapply(names(designs), function(name) list(design = name, null = FALSE)),
            list(list(design = "quantitative", null = TRUE, like = "rare_one_direction"),
                 list(design = "binary_rare", null = TRUE, like = "binary_rare")))
seed <- .Random.seed
rows <- list()
pvalues <- list()
for (group in groups) {
  count <- if (group$null) null_reps else reps
  design <- designs[[if (group$null) group$like else group$design]]
  p <- run_group(design, group$null, count, seed)
  failed <- attr(p, "failed")
  seed <- parallel::nextRNGSubStream(seed)
  pvalues[[length(pvalues) + 1L]] <- data.frame(design = group$design, null = group$null,
                                                signif(p, 4))
  for (alpha in alphas) {
    rate <- rates(p, alpha)
    best <- standard[which.max(rate[standard])]
    rows[[length(rows) + 1L]] <- data.frame(
      design = group$design, null = group$null, alpha = alpha, replicates = nrow(p),
      failed = failed, t(signif(rate, 4)), best = best)
  }
  cat(sprintf("%s%s: %d data sets (%d failed), %.0f s\n", group$design,
              if (group$null) " (null)" else "", count, failed,
              as.numeric(difftime(Sys.time(), started, units = "secs"))))
}
table <- do.call(rbind, rows)
utils::write.csv(table, "data-raw/weightings_power.csv", row.names = FALSE)
utils::write.csv(do.call(rbind, pvalues), "data-raw/weightings_power_pvalues.csv",
                 row.names = FALSE)
print(table[, c("design", "null", "alpha", "default", "beta_alone", "beta_quadratic",
                standard, "default_over_best", "default_over_best_se", "best")], digits = 3)
cat(sprintf(paste("%d power and %d null replicates per design, default calls (quantitative",
                  "traits by %s), %d cores, %.0f s\n"),
            reps, null_reps, quantitative_route, cores,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
