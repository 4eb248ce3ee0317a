# The cost of a set by its size: one simulation test (default weightings
# and powers, 1,000 draws, no early stopping, one thread) of a set of m =
# 20, 50, 100, 200 and 500 variants (TOVL_BENCH_SIZES) on n = 2,000
# subjects (TOVL_BENCH_N) with two covariates, the sizes interleaved over
# TOVL_BENCH_REPEATS rounds (the median kept). Reports CPU ms per set and per
# variant, and the per-variant cost over that of m = 100; the draws alone
# (simulate_null() with the set's factor and powers) are timed beside it.
# Writes bench/results/set-size.csv. Run from the package root:
# Rscript bench/bench-set-size.R
suppressPackageStartupMessages(library(Tovl))
options(Tovl.threads = 1)
sizes <- as.integer(strsplit(Sys.getenv("TOVL_BENCH_SIZES", "20,50,100,200,500"), ",")[[1]])
n <- as.integer(Sys.getenv("TOVL_BENCH_N", "2000"))
repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "3"))
cat(sprintf("n = %d, sizes %s, 1,000 draws, one thread, %d repeats; %d cores detected, load %s\n",
            n, paste(sizes, collapse = ","), repeats, parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = "")))
set.seed(35)
X <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
y <- 0.02 * X[, "age"] + stats::rnorm(n)
# Rare and common variants in blocks of correlated neighbours.
G <- local({
  m <- max(sizes)
  maf <- stats::runif(m, 0.005, 0.4)
  latent <- matrix(stats::rnorm(n * m), n) %*% (diag(m) + 0.5 * (row(diag(m)) == col(diag(m)) + 1))
  vapply(seq_len(m), function(j) {
    stats::qbinom(stats::pnorm(latent[, j] / sd(latent[, j])), 2, maf[j])
  }, numeric(n))
})
# CPU time of the session (one thread): on a shared machine it is what the
# set costs, where the elapsed time also counts the waits for a core.
cpu <- function(expr) {
  t <- system.time(expr)
  unname(t[["user.self"]] + t[["sys.self"]])
}
powers <- c(1:8, Inf)
times <- matrix(NA, repeats, length(sizes), dimnames = list(NULL, sizes))
draws <- times
for (r in seq_len(repeats)) {
  for (k in seq_along(sizes)) {
    m <- sizes[k]
    set.seed(r)
    times[r, k] <- cpu(adaptive_test(y, G[, seq_len(m)], X, method = "simulation",
                                         n_null = 1000, stopping = "none"))
    V <- crossprod(scale(G[, seq_len(m)], scale = FALSE))
    factor <- t(chol(V + diag(1e-6, m)))
    draws[r, k] <- cpu(simulate_null(factor, powers, 1000))
  }
}
ms <- 1000 * apply(times, 2, stats::median)
draw_ms <- 1000 * apply(draws, 2, stats::median)
table <- data.frame(m = sizes, ms_per_set = round(ms, 1),
                    us_per_variant = round(1000 * ms / sizes, 1),
                    draws_ms = round(draw_ms, 1))
if (100 %in% sizes) {
  table$per_variant_over_100 <- round(table$us_per_variant /
                                        table$us_per_variant[sizes == 100], 2)
}
print(table, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(table, "bench/results/set-size.csv", row.names = FALSE)
