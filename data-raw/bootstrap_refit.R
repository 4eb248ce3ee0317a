# The one-step bootstrap (bootstrap_null: scores Gt'(y* - mu) with the null
# model fitted once) against refitting the null model to every draw (scores
# G'(y* - mu*), mu* the fit to y*), on the same draws y*: a small design
# with a confounding covariate (n = 200, 5 common variants). Reports how far
# the null scores and the adaptive p-values of the two differ, and the type
# I error of both. Writes data-raw/bootstrap_refit.csv.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/bootstrap_refit.R
# TOVL_REFIT_SETS null data sets (default 400), TOVL_REFIT_CORES workers
# (default 6); each data set has its own L'Ecuyer stream.
library(Tovl)
library(parallel)
options(Tovl.threads = 1)

n_sets <- as.integer(Sys.getenv("TOVL_REFIT_SETS", "400"))
cores <- as.integer(Sys.getenv("TOVL_REFIT_CORES", "6"))
n <- 200
B <- 999
powers <- c(1:8, Inf)

statistics <- function(u) vapply(powers, function(g) {
  if (is.infinite(g)) max(abs(u)) else sum(u^g)
}, 0)
adaptive_p <- function(t_obs, null) {
  m <- nrow(null) + 1
  minp <- rep(Inf, m)
  for (g in seq_along(t_obs)) {
    a <- abs(c(t_obs[g], null[, g]))
    minp <- pmin(minp, (m - rank(a, ties.method = "min") + 1) / m)
  }
  mean(minp <= minp[1])
}
logistic <- function(X, y) suppressWarnings(glm.fit(X, y, family = binomial()))$fitted.values

one_set <- function(seed) {
  assign(".Random.seed", seed, envir = globalenv())
  x <- rnorm(n)
  f <- c(0.15, 0.2, 0.25, 0.3, 0.4)
  G <- matrix(rbinom(n * length(f), 2, plogis(outer(x, qlogis(f), "+"))), n)
  X <- cbind(1, x)
  y <- rbinom(n, 1, plogis(-1.3 + x))
  mu <- logistic(X, y)
  w <- mu * (1 - mu)
  Gt <- G - X %*% solve(crossprod(X, w * X), crossprod(X, w * G))
  t_obs <- statistics(drop(crossprod(G, y - mu)))
  draws <- .Random.seed
  one_step <- bootstrap_null(t(Gt), mu, powers, B)
  # The same y*: bootstrap_null draws them as runif(n) < mu, draw by draw.
  assign(".Random.seed", draws, envir = globalenv())
  u1 <- matrix(0, B, ncol(G))
  u_refit <- matrix(0, B, ncol(G))
  refit <- matrix(0, B, length(powers))
  for (d in seq_len(B)) {
    y_star <- as.numeric(runif(n) < mu)
    u1[d, ] <- crossprod(Gt, y_star - mu)
    u_refit[d, ] <- crossprod(G, y_star - logistic(X, y_star))
    refit[d, ] <- statistics(u_refit[d, ])
  }
  c(p_one_step = adaptive_p(t_obs, one_step), p_refit = adaptive_p(t_obs, refit),
    score_rmsd = sqrt(mean((u1 - u_refit)^2)) / sqrt(mean(u_refit^2)),
    score_cor = cor(as.vector(u1), as.vector(u_refit)))
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261222)
seeds <- list(.Random.seed)
for (k in seq_len(n_sets - 1)) seeds[[k + 1]] <- nextRNGStream(seeds[[k]])
started <- Sys.time()
res <- do.call(rbind, mclapply(seeds, one_set, mc.cores = cores))
d <- abs(res[, "p_one_step"] - res[, "p_refit"])
summary_table <- data.frame(
  quantity = c("type I at 0.05, one-step", "type I at 0.05, refit",
               "type I at 0.01, one-step", "type I at 0.01, refit",
               "mean |p one-step - p refit|", "largest |p one-step - p refit|",
               "median relative RMS score difference", "median score correlation"),
  value = c(mean(res[, "p_one_step"] <= 0.05), mean(res[, "p_refit"] <= 0.05),
            mean(res[, "p_one_step"] <= 0.01), mean(res[, "p_refit"] <= 0.01),
            mean(d), max(d), median(res[, "score_rmsd"]), median(res[, "score_cor"])))
write.csv(summary_table, "data-raw/bootstrap_refit.csv", row.names = FALSE)
cat(sprintf("%d data sets, n = %d, B = %d, %d cores, %.0f s\n", n_sets, n, B, cores,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
print(summary_table, row.names = FALSE, digits = 4)
