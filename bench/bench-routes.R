# Cost per draw of the four null routes at n = 2,000 subjects, m = 5, 20 and
# 30 features, powers 1..8 and Inf, one thread: simulation (simulate_null),
# permutation by sorted keys (permute_null), shuffle (shuffle_null) and
# parametric bootstrap (bootstrap_null), timed side by side in one run,
# each the median of five repetitions, with the uniforms of one draw alone
# for scale and the ratios of permute_null to the others. Then shuffle_null
# on 1 to 4 threads, with its bits checked equal. Writes
# bench/results/routes.csv.
suppressPackageStartupMessages(library(Tovl))

n <- 2000L
draws <- 3000L
powers <- c(1:8, Inf)
elapsed <- function(expr) unname(system.time(expr)["elapsed"])
median_us <- function(run) 1e6 * median(replicate(5, elapsed(run()))) / draws

cat("cores:", parallel::detectCores(), "\n")
options(Tovl.threads = 1)
set.seed(1)
rows <- list()
for (m in c(5L, 20L, 30L)) {
  left <- matrix(rnorm(m * n), m)
  r <- rnorm(n)
  mu <- plogis(rnorm(n, -2))
  root <- t(chol(tcrossprod(left) / n))
  us <- c(
    simulation = median_us(function() simulate_null(root, powers, draws)),
    permutation = median_us(function() permute_null(left, r, powers, draws)),
    shuffle = median_us(function() shuffle_null(left, r, powers, draws)),
    bootstrap = median_us(function() bootstrap_null(left, mu, powers, draws)),
    uniforms = median_us(function() runif(n * draws)))
  rows[[length(rows) + 1]] <- data.frame(
    m = m, route = names(us), us_per_draw = round(us, 2),
    permutation_over_route = round(us[["permutation"]] / us, 2), threads = 1)
}
table <- do.call(rbind, rows)

left <- matrix(rnorm(20 * n), 20)
r <- rnorm(n)
shuffled <- function(threads) {
  options(Tovl.threads = threads)
  set.seed(2)
  shuffle_null(left, r, powers, 20000)
}
single <- shuffled(1)
for (threads in 1:4) {
  t <- 1e6 * elapsed(got <- shuffled(threads)) / 20000
  stopifnot(identical(got, single))
  table <- rbind(table, data.frame(m = 20L, route = "shuffle", us_per_draw = round(t, 2),
                                   permutation_over_route = NA, threads = threads))
}
options(Tovl.threads = NULL)
print(table, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(table, "bench/results/routes.csv", row.names = FALSE)
