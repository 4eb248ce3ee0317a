# Cost of a null draw of the adaptive test over the weightings() family of
# two weightings beside one weighting (Beta weights alone), by route, at
# n = 2,000 subjects, 20 variants (10 rare, 10 common), powers 1..8 and
# Inf, one thread: adaptive_test() with stopping = "none", timed side by
# side in one run, each the median of five interleaved repetitions.
# Writes bench/results/weightings.csv.
suppressPackageStartupMessages(library(Tovl))

n <- 2000L
draws <- 5000L
elapsed <- function(expr) unname(system.time(expr)["elapsed"])
cat("cores:", parallel::detectCores(), "\n")
options(Tovl.threads = 1)
set.seed(1)
maf <- c(seq(0.002, 0.02, length.out = 10), seq(0.05, 0.4, length.out = 10))
G <- sapply(maf, function(f) rbinom(n, 2, f))
x <- rnorm(n)
y <- 0.3 * x + rnorm(n)
status <- rbinom(n, 1, plogis(-1.4 + 0.3 * x))
rows <- list()
for (method in c("simulation", "permutation", "bootstrap")) {
  trait <- if (method == "bootstrap") status else y
  family <- if (method == "bootstrap") "binomial" else "gaussian"
  run <- function(weights) {
    elapsed(adaptive_test(trait, G, x, family = family, method = method, n_null = draws,
                          weights = weights, stopping = "none"))
  }
  times <- replicate(5, c(one = run("beta"), family = run(weightings())))
  us <- 1e6 * apply(times, 1, median) / draws
  rows[[length(rows) + 1L]] <- data.frame(route = method, us_per_draw_one = round(us[["one"]], 2),
                                          us_per_draw_family = round(us[["family"]], 2),
                                          ratio = round(us[["family"]] / us[["one"]], 2),
                                          threads = 1)
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(table, "bench/results/weightings.csv", row.names = FALSE)
