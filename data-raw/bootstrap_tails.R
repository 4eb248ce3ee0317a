# The reference of the bootstrap route's tail estimate on the rare binary
# design (n = 1000, 6.6% cases, 7 of 10 variants below frequency 0.02): one
# data set with two rare causal variants, z-scores, all powers c(1:8, Inf),
# whose adaptive p-value is near 1e-3. The reference is a long plain
# parametric bootstrap computed here in R alone (glm.fit, the features
# adjusted in the fit's weighted metric, y* = runif(n) < mu, scores by
# crossprod, p-values by the rank rule), independent of the package's
# compiled draws; the package's tilted bootstrap estimate and its
# normal-null (simulation route) estimate are printed beside it.
# tests/testthat/test-bootstrap-tails.R holds the reference values.
# Writes data-raw/bootstrap_tails.csv. Run from the package root after
# `make install`:
#   R_LIBS=.lib Rscript data-raw/bootstrap_tails.R
# TOVL_REF_DRAWS sets the bootstrap draws (default 4e6), TOVL_REF_CORES the
# forked workers (default 4); each chunk of draws has its own L'Ecuyer
# stream, so the reference does not depend on the cores.
library(Tovl)
library(parallel)
options(Tovl.threads = 1)

n_draws <- as.numeric(Sys.getenv("TOVL_REF_DRAWS", "4e6"))
cores <- as.integer(Sys.getenv("TOVL_REF_CORES", "4"))
chunk <- 1e4
powers <- c(1:8, Inf)

# The data set: the rare design of data-raw/binary_type1.R with two rare
# variants raising the log odds by 1.2 per copy.
rare_data <- function() {
  set.seed(52)
  n <- 1000
  x <- rnorm(n)
  f <- c(0.002, 0.004, 0.006, 0.008, 0.01, 0.014, 0.018, 0.05, 0.1, 0.2)
  G <- matrix(rbinom(n * length(f), 2, rep(f, each = n)), n)
  effect <- c(0, 0, 0, 1.2, 0, 1.2, 0, 0, 0, 0)
  y <- rbinom(n, 1, plogis(-2.75 + 0.5 * x + drop(G %*% effect)))
  list(G = G, y = y, x = x)
}
d <- rare_data()

# One row of statistics per column of scores U.
statistics <- function(U) {
  matrix(vapply(powers, function(g) if (is.infinite(g)) apply(abs(U), 2, max) else colSums(U^g),
                numeric(ncol(U))), ncol(U))
}

# The null fit, the variants the test keeps (not monomorphic), their
# adjusted features scaled to z-scores, and the observed statistics.
X <- cbind(1, d$x)
fit <- glm.fit(X, d$y, family = binomial())
mu <- fit$fitted.values
w <- mu * (1 - mu)
G <- d$G[, colSums(d$G) > 0, drop = FALSE]
Gt <- G - X %*% solve(crossprod(X, w * X), crossprod(X, w * G))
Gt <- Gt * rep(1 / sqrt(colSums(w * Gt^2)), each = nrow(Gt))
t_obs <- abs(statistics(matrix(crossprod(Gt, d$y - mu))))[1, ]

RNGkind("L'Ecuyer-CMRG")
set.seed(20261222)
seeds <- list(.Random.seed)
for (k in seq_len(ceiling(n_draws / chunk) - 1)) seeds[[k + 1]] <- nextRNGStream(seeds[[k]])
started <- Sys.time()
null <- do.call(rbind, mclapply(seeds, function(seed) {
  assign(".Random.seed", seed, envir = globalenv())
  Y <- matrix(runif(length(mu) * chunk) < mu, length(mu)) - mu
  abs(statistics(crossprod(Gt, Y)))
}, mc.cores = cores))
null <- null[seq_len(n_draws), , drop = FALSE]
seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))

# The rank rule: (1 + #{null >= observed}) / (B + 1) per power, a null
# statistic within a relative 1e-9 of the observed one counted; each draw's
# own p-value among the B + 1, and the share of smallest p-values at most
# the observed smallest.
B <- nrow(null)
p_value <- (1 + colSums(null >= rep(t_obs * (1 - 1e-9), each = B))) / (B + 1)
minp <- rep(Inf, B)
for (g in seq_along(powers)) {
  minp <- pmin(minp, (B + 2 - rank(c(t_obs[g], null[, g]), ties.method = "min")[-1]) / (B + 1))
}
p_adaptive <- (1 + sum(minp <= min(p_value))) / (B + 1)

# The package's estimates of the same tails, by the tilted bootstrap and
# by the normal null.
RNGkind("default")
estimate <- function(method) {
  set.seed(1)
  adaptive_test(d$y, d$G, d$x, family = "binomial", method = method, weights = NULL,
                standardize = TRUE, tails = importance_sampling())
}
tilted <- estimate("bootstrap")
normal <- estimate("simulation")
table <- data.frame(power = c(as.character(powers), "adaptive"),
                    reference = c(p_value, p_adaptive),
                    reference_se = sqrt(c(p_value, p_adaptive) / B),
                    bootstrap_tails = c(tilted$p.value, tilted$p.adaptive),
                    bootstrap_se = c(tilted$se, tilted$se.adaptive),
                    simulation_tails = c(normal$p.value, normal$p.adaptive),
                    simulation_se = c(normal$se, normal$se.adaptive))
write.csv(table, "data-raw/bootstrap_tails.csv", row.names = FALSE)
cat(sprintf("%.0f plain bootstrap draws in %.0f s on %d cores; %.1f%% cases\n", B, seconds,
            cores, 100 * mean(d$y)))
print(table, digits = 4, row.names = FALSE)
