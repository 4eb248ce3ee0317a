# Benchmark of Tovl_calcT0simM2 at 20 groups, 10 draws, 10 scores, 8 inner
# and 4 outer codes for n_sim = 1e3 ... 1e6, beside the draws alone (the
# normal fill of the same values) and the p-values counted over every pair of
# simulations on the same statistics. The pairwise count grows with n_sim^2,
# so it runs only up to the largest n_sim it is expected to finish within a
# minute (its last time times 100). Writes bench/results/calcT0simM2.csv.
suppressPackageStartupMessages(library(Tovl))
source("bench/common.R")

baselines <- load_fixture(file.path("bench", "fixtures", "simM2_baselines.c"))
native <- function(name, ...) .Call(getNativeSymbolInfo(name, baselines), ...)

n_groups <- 20; n_draw <- 10; n_scores <- 10
set.seed(2024)
left <- matrix(rnorm(n_groups^2), n_groups)
right <- matrix(rnorm(n_draw * n_scores), n_draw)
inner <- matrix(c(0, 1, 2, 3, 4, 5, 6, 8))
outer <- matrix(c(1, 2, 0.5, 4))
abs_flag <- 1L

# Two running totals over the rows (or elements) taken in ascending order.
pair_sum_rows <- function(m) {
  even <- odd <- 0
  for (r in seq_len(nrow(m))) {
    if (r %% 2 == 1) even <- even + m[r, ] else odd <- odd + m[r, ]
  }
  even + odd
}

# The simulated statistics of the library from the given normals, all
# simulations at once (the BLAS sums each product entry in the same order).
statistics_of <- function(normals, n_sim) {
  ln <- left %*% matrix(normals, n_groups)
  ln <- aperm(array(ln, c(n_groups, n_draw, n_sim)), c(1, 3, 2))
  scores <- t(matrix(ln, n_groups * n_sim) %*% right)
  if (abs_flag == 1L) scores <- abs(scores)
  t0 <- matrix(0, n_sim, nrow(inner) * nrow(outer))
  for (j in seq_len(nrow(inner))) {
    g <- inner[j, 1]
    group_stat <- if (g == 0) {
      held <- rep(-Inf, ncol(scores))
      for (r in seq_len(n_scores)) {
        a <- abs(scores[r, ])
        up <- !is.na(a) & a > held
        held[up] <- a[up]
      }
      held
    } else {
      pair_sum_rows(matrix(native("c_pow", scores, g), n_scores))
    }
    for (k in seq_len(nrow(outer))) {
      powered <- native("c_pow", group_stat, outer[k, 1])
      t0[, (j - 1) * nrow(outer) + k] <- pair_sum_rows(matrix(powered, n_groups))
    }
  }
  t0
}

t_obs <- local({
  set.seed(1)
  matrix(statistics_of(native("polar_normals", n_groups * n_draw), 1L), 1)
})

# The best of `reps` elapsed times of f(), with the value of its last run.
timed <- function(f, reps) {
  best <- Inf
  for (r in seq_len(reps)) {
    elapsed <- system.time(value <- f())[["elapsed"]]
    best <- min(best, elapsed)
  }
  list(value = value, seconds = best)
}

rows <- list()
pairwise_expected <- 0
for (n_sim in c(1e3, 1e4, 1e5, 1e6)) {
  reps <- if (n_sim <= 1e4) 3 else 1
  seed <- 7
  call <- timed(function() {
    set.seed(seed)
    .Call("Tovl_calcT0simM2", left, right, inner, outer, as.integer(n_sim),
          abs_flag, t_obs, PACKAGE = "Tovl")
  }, reps)
  result <- call$value
  after_call <- .Random.seed
  draws <- timed(function() {
    set.seed(seed)
    native("polar_normals", n_sim * n_groups * n_draw)
  }, reps)
  stopifnot(identical(.Random.seed, after_call))  # the very same draws
  t_call <- call$seconds
  t_draws <- draws$seconds
  t_pairwise <- NA_real_
  agrees <- NA
  if (pairwise_expected < 60) {
    t0 <- statistics_of(draws$value, n_sim)
    pairwise <- timed(function() native("pairwise_pvalues", t0, t_obs), 1)
    t_pairwise <- pairwise$seconds
    agrees <- identical(pairwise$value, result, num.eq = FALSE)
    pairwise_expected <- 100 * t_pairwise
  }
  rm(draws)
  rows[[length(rows) + 1]] <- data.frame(
    n_sim = n_sim, calcT0simM2_s = t_call, draws_alone_s = t_draws,
    pairwise_count_s = t_pairwise, draws_share = t_draws / t_call,
    pairwise_over_call = t_pairwise / t_call, pairwise_agrees = agrees,
    minp = result$minp)
}
table <- do.call(rbind, rows)

cat("Tovl_calcT0simM2: 20 groups, 10 draws, 10 scores, 8 inner x 4 outer codes\n")
cat("(pairwise count skipped (NA) where its expected time exceeds a minute)\n\n")
print(format(table, digits = 3), row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(table, "bench/results/calcT0simM2.csv", row.names = FALSE)
