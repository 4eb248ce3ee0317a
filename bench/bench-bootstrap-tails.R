# Cost of the bootstrap route's tail estimation, side by side in one run on
# one thread: a plain bootstrap draw (bootstrap_null), a tilted draw with
# its weight (the compiled part of the estimate), the whole estimate of one
# set with the default importance_sampling() (direction search, tilt
# sizes, two stages) and the simulation route's estimate of the same set,
# at n = 1,000 and 2,000 subjects, m = 10 and 20 rare variants, powers 1:8
# and Inf, each the median of three repetitions. Writes
# bench/results/bootstrap_tails.csv.
# Run from the package root: Rscript bench/bench-bootstrap-tails.R
suppressPackageStartupMessages(library(Tovl))
tails <- asNamespace("Tovl")

powers <- c(1:8, Inf)
draws <- 20000L
elapsed <- function(expr) unname(system.time(expr)["elapsed"])
median_s <- function(run) median(replicate(3, elapsed(run())))

cat("cores:", parallel::detectCores(), "\n")
options(Tovl.threads = 1)
rows <- list()
for (n in c(1000L, 2000L)) for (m in c(10L, 20L)) {
  set.seed(n + m)
  x <- rnorm(n)
  G <- matrix(rbinom(n * m, 2, rep(exp(seq(log(0.003), log(0.1), length.out = m)), each = n)), n)
  y <- rbinom(n, 1, plogis(-2.5 + 0.5 * x + 1.2 * G[, 2] + 1.2 * G[, 4]))
  fit <- glm.fit(cbind(1, x), y, family = binomial())
  mu <- fit$fitted.values
  X <- cbind(1, x)
  w <- mu * (1 - mu)
  left <- t(G - X %*% solve(crossprod(X, w * X), crossprod(X, w * G)))
  scores <- drop(left %*% (y - mu))
  V <- tcrossprod(left * rep(sqrt(w), each = m))
  left_s <- left / sqrt(max(diag(V)))
  basis <- tails$tail_basis(V / max(diag(V)))
  observed <- abs(tails$power_statistics(scores / sqrt(max(diag(V))), powers))
  directions <- lapply(powers, tails$tilt_directions, basis = basis, start = rep(1, m))
  tilts <- tails$bootstrap_tilts(left_s, mu, basis, powers, directions, observed, 0.1)
  plain <- median_s(function() bootstrap_null(left, mu, powers, draws))
  tilted <- median_s(function() {
    tails$tilted_draws(left_s, mu, tilts, powers, draws, observed, 20L)
  })
  estimate <- median_s(function() tails$bootstrap_tail_pvalues(scores, left, mu, powers))
  normal <- median_s(function() tails$tail_pvalues(scores, V, powers))
  rows[[length(rows) + 1]] <- data.frame(
    n = n, m = m, tilts = length(tilts$shares),
    plain_us_per_draw = round(1e6 * plain / draws, 1),
    tilted_us_per_draw = round(1e6 * tilted / draws, 1),
    tilted_over_plain = round(tilted / plain, 2),
    bootstrap_estimate_s = round(estimate, 2), simulation_estimate_s = round(normal, 2),
    estimate_over_1e6_plain = round(estimate / (1e6 * plain / draws), 3))
}
options(Tovl.threads = NULL)
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(table, "bench/results/bootstrap_tails.csv", row.names = FALSE)
