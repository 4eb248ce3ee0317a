# Calibration of early stopping: null scans of many sets of the
# summary-statistics route (m = 5 scores with correlation 0.3, the nine
# powers 1:8 and Inf), stopped by the default early_stopping() without tail
# estimation, up to 1e6 draws a set. For each level the share of sets whose
# reported adaptive p-value is at most it, and beside it the share for the
# counted p-value of the same draws alone (the rank p-value of the draws a
# set used, which the rule reported before it credited the sets that passed
# a check): a set whose p-value was bounded is tested again alone from its
# stream with the draws it used, which gives that counted p-value bit for
# bit. Also the mean draws per set. Writes
# data-raw/stopping_calibration.csv and prints the table.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/stopping_calibration.R
# TOVL_STOP_SETS sets the null sets (default 200000), TOVL_STOP_CORES the
# local workers (default 8). Each set has its own stream, so the results do
# not depend on the cores.
library(Tovl)

n_sets <- as.integer(Sys.getenv("TOVL_STOP_SETS", "200000"))
cores <- as.integer(Sys.getenv("TOVL_STOP_CORES", "8"))
levels <- c(0.05, 0.01, 0.005, 0.002, 0.001, 5e-4)
m <- 5
V <- 0.3 + diag(0.7, m)
seed <- 20261221

set.seed(seed)
root <- chol(V)
U <- lapply(seq_len(n_sets), function(i) drop(stats::rnorm(m) %*% root))
names(U) <- sprintf("set%06d", seq_len(n_sets))
started <- proc.time()[["elapsed"]]
covariances <- stats::setNames(rep(list(V), n_sets), names(U))
scan <- suppressWarnings(adaptive_test_summary(U, covariances, n_null = 1e6,
                                               tails = "none", cores = cores))
seconds <- proc.time()[["elapsed"]] - started
table <- as.data.frame(scan)

# The stream of set i, as the scan made it after the data above.
scan_seed <- sample.int(.Machine$integer.max, 1L)
stream_of <- function(i) {
  RNGkind("L'Ecuyer-CMRG")
  set.seed(scan_seed)
  state <- .Random.seed
  for (k in seq_len(i - 1)) state <- parallel::nextRNGStream(state)
  state
}
counted <- table$p_adaptive
bounded <- which(vapply(scan, function(t) grepl("at most hits", t$settings$counting), NA))
for (i in bounded) {
  assign(".Random.seed", stream_of(i), envir = globalenv())
  counted[i] <- adaptive_test_summary(U[[i]], V, n_null = table$n_null[i],
                                      stopping = "none")$p.adaptive
}

result <- data.frame(level = levels,
                     sequential = vapply(levels, function(u) mean(table$p_adaptive <= u), 0),
                     counted = vapply(levels, function(u) mean(counted <= u), 0))
result$mc_se <- sqrt(levels * (1 - levels) / n_sets)
result$sets <- n_sets
result$mean_draws <- mean(table$n_null)
result$bounded_sets <- length(bounded)
result$seconds <- round(seconds)
result$cores <- cores
utils::write.csv(result, "data-raw/stopping_calibration.csv", row.names = FALSE)
print(result, digits = 4)
