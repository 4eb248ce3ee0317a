# Times R_get_pvs (n = 500, m = 20, K = 8) for B = 1e3 ... 1e6 beside the
# direct pairwise count of each permutation among the others on the same
# statistics, and beside the B * a generator draws alone. Checks that the
# pairwise count gives the same p-values, bit for bit. Writes
# bench/results/engines.csv.
suppressPackageStartupMessages(library(Tovl))
source("bench/common.R")

n <- 500L
m <- 20L
powers <- c(1, 2, 3, 4, 5, 6, 8, 0)
K <- length(powers)
sizes <- c(1e3, 1e4, 1e5, 1e6)
pairwise_budget <- 60  # seconds; larger B is skipped when predicted above
engine_budget <- 150

dll <- load_fixture(file.path("bench", "fixtures", "pairwise-count.c"))

set.seed(1)
x <- matrix(rnorm(n * m), n, m)
y <- rnorm(n)
statistics <- function(y, B, a) {
  .C(getNativeSymbolInfo("bench_statistics", dll), x, powers, y, K, n, m,
     as.integer(B), as.integer(a), perm_stat = double(B * K))$perm_stat
}
t_obs <- statistics(y, 1, 0)

elapsed <- function(expr) unname(system.time(expr)["elapsed"])

# out[K + 1] from per-permutation p-values, as the engine forms it.
min_pvalue <- function(perm_pval, obs) {
  min_perm <- apply(perm_pval, 1, min)
  (1 + sum(min_perm <= min(1, obs))) / (nrow(perm_pval) + 1)
}

rows <- list()
previous_pairwise <- NULL
previous_engine <- NULL
for (B in sizes) {
  predicted_engine <- if (is.null(previous_engine)) 0 else
    previous_engine[2] * B / previous_engine[1]
  engine_s <- NA
  out <- NULL
  if (predicted_engine <= engine_budget) {
    set.seed(2)
    engine_s <- elapsed(out <- .C("R_get_pvs", x, t_obs, powers, y, K, n, m,
                                  as.integer(B), n, out = double(K + 1),
                                  PACKAGE = "Tovl")$out)
    previous_engine <- c(B, engine_s)
  }
  draws_s <- elapsed(.C(getNativeSymbolInfo("bench_draws", dll), B * n,
                        sum = double(1)))

  predicted <- if (is.null(previous_pairwise)) 0 else
    previous_pairwise[2] * (B / previous_pairwise[1])^2
  pairwise_s <- NA
  same <- NA
  if (!is.null(out) && predicted <= pairwise_budget) {
    set.seed(2)
    stat <- statistics(y, B, n)
    pairwise_s <- elapsed(perm_pval <- .C(getNativeSymbolInfo("bench_pairwise", dll),
                                          stat, K, as.integer(B),
                                          perm_pval = double(B * K))$perm_pval)
    perm_pval <- matrix(perm_pval, B, K, byrow = TRUE)
    stat <- matrix(stat, B, K, byrow = TRUE)
    obs <- vapply(seq_len(K), function(k) sum(abs(stat[, k]) >= abs(t_obs[k])) / B, 0)
    same <- identical(out, c(obs, min_pvalue(perm_pval, obs)))
    previous_pairwise <- c(B, pairwise_s)
  }
  rows[[length(rows) + 1]] <- data.frame(
    B = B, engine_s = engine_s, pairwise_count_s = pairwise_s, draws_s = draws_s,
    pairwise_over_engine = pairwise_s / engine_s, engine_over_draws = engine_s / draws_s,
    same_pvalues = same)
  if (is.na(engine_s)) {
    cat(sprintf("B = %g: R_get_pvs skipped (predicted %.0f s > %d s)\n", B,
                predicted_engine, engine_budget))
  }
  if (is.na(pairwise_s) && !is.null(out)) {
    cat(sprintf("B = %g: pairwise count skipped (predicted %.0f s > %d s)\n", B,
                predicted, pairwise_budget))
  }
}
table <- do.call(rbind, rows)
cat(sprintf("R_get_pvs, n = %d, m = %d, K = %d, a = n; times in seconds\n", n, m, K))
print(table, digits = 3, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(table, "bench/results/engines.csv", row.names = FALSE)
if (any(table$same_pvalues %in% FALSE)) stop("pairwise count gave other p-values")
