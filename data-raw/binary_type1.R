# Type I error of the bootstrap, permutation and simulation routes for a
# binary trait, in the two designs where residual permutation and the
# normal null were seen to fail: a confounding covariate, and a rare trait
# with rare variants. A small self-contained prototype of the test: the
# logistic null fit, features adjusted in its weighted metric, observed
# scores U = Gt'(y - mu), the rank p-value of each power and the adaptive
# min-p. Writes data-raw/binary_type1.csv and prints the table.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/binary_type1.R
# TOVL_T1_SETS sets the null data sets per design (default 4000),
# TOVL_T1_CORES the forked workers (default 6). Each chunk of data sets has
# its own L'Ecuyer stream, so the results do not depend on the cores.
library(Tovl)
library(parallel)
# One thread per forked worker.
options(Tovl.threads = 1)

n_sets <- as.integer(Sys.getenv("TOVL_T1_SETS", "4000"))
cores <- as.integer(Sys.getenv("TOVL_T1_CORES", "6"))
B <- 1999  # p-values in steps of 1/2000, so 0.001 is reachable
powers <- c(1:8, Inf)
alphas <- c(0.05, 0.01, 0.001)
chunk <- 50

statistics <- function(u) vapply(powers, function(g) {
  if (is.infinite(g)) max(abs(u)) else sum(u^g)
}, 0)

# (1 + #{|T0| >= |T|}) / (B + 1) per power; each draw's own p-value among
# all B + 1; the adaptive p-value is the share of minima at most the
# observed one.
adaptive_p <- function(t_obs, null) {
  n <- nrow(null) + 1
  minp <- rep(Inf, n)
  for (g in seq_along(t_obs)) {
    a <- abs(c(t_obs[g], null[, g]))
    minp <- pmin(minp, (n - rank(a, ties.method = "min") + 1) / n)
  }
  mean(minp <= minp[1])
}

# The null model and the adjusted features; NULL when the fit degenerates.
null_fit <- function(y, X) {
  fit <- suppressWarnings(glm.fit(X, y, family = binomial()))
  mu <- fit$fitted.values
  if (!fit$converged || any(mu < 1e-8 | mu > 1 - 1e-8)) return(NULL)
  list(mu = mu, w = mu * (1 - mu), X = X, y = y)
}
adjust <- function(G, fit) {
  G - fit$X %*% solve(crossprod(fit$X, fit$w * fit$X), crossprod(fit$X, fit$w * G))
}

# Adaptive p-values of one data set by every route, for features scaled by
# `scale(G, Gt, fit)` (a vector of column factors).
route_pvalues <- function(G, fit, scale) {
  Gt <- adjust(G, fit)
  s <- scale(G, Gt, fit)
  Gt <- Gt * rep(s, each = nrow(Gt))
  u <- drop(crossprod(Gt, fit$y - fit$mu))
  t_obs <- statistics(u)
  V <- crossprod(Gt * sqrt(fit$w))
  e <- eigen(V, symmetric = TRUE)
  root <- e$vectors * rep(sqrt(pmax(e$values, 0)), each = nrow(V))
  c(bootstrap = adaptive_p(t_obs, bootstrap_null(t(Gt), fit$mu, powers, B)),
    permutation = adaptive_p(t_obs, permute_null(t(Gt), fit$y - fit$mu, powers, B)),
    simulation = adaptive_p(t_obs, simulate_null(root, powers, B)))
}

unscaled <- function(G, Gt, fit) rep(1, ncol(G))
# z-scores: each score divided by its null standard deviation; a feature
# without variation gets no weight.
z_scores <- function(G, Gt, fit) {
  sd <- sqrt(colSums(fit$w * Gt^2))
  ifelse(sd <= 1e-8 * max(sd), 0, 1 / sd)
}
# Beta(1, 25) density at the sample's minor allele frequency.
beta_weights <- function(G, Gt, fit) {
  f <- colMeans(G) / 2
  dbeta(pmin(f, 1 - f), 1, 25)
}

# (a) A covariate that shifts every allele frequency by 1 logit per SD and
# the trait by 1 logit per SD; common variants; about 27% cases.
confounded <- function() {
  n <- 1000
  x <- rnorm(n)
  f <- c(0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.2, 0.3, 0.1)
  p <- plogis(outer(x, qlogis(f), "+"))
  G <- matrix(rbinom(length(p), 2, p), n)
  y <- rbinom(n, 1, plogis(-1.3 + x))
  list(G = G, y = y, X = cbind(1, x))
}

# (b) n = 1000, 6.6% cases, 10 variants of which 7 below frequency 0.02,
# and an unconfounded covariate.
rare <- function() {
  n <- 1000
  x <- rnorm(n)
  f <- c(0.002, 0.004, 0.006, 0.008, 0.01, 0.014, 0.018, 0.05, 0.1, 0.2)
  G <- matrix(rbinom(n * length(f), 2, rep(f, each = n)), n)
  y <- rbinom(n, 1, plogis(-2.75 + 0.5 * x))
  list(G = G, y = y, X = cbind(1, x))
}

designs <- list(
  list(design = "confounded covariate, n = 1000", make = confounded,
       scales = list(`raw scores` = unscaled)),
  list(design = "rare trait (6.6%), rare variants, n = 1000", make = rare,
       scales = list(`z-scores` = z_scores, `Beta(1, 25) weights` = beta_weights))
)

run_chunk <- function(d, seed) {
  assign(".Random.seed", seed, envir = globalenv())
  out <- list()
  while (length(out) < chunk) {
    data <- d$make()
    fit <- if (length(unique(data$y)) == 2) null_fit(data$y, data$X)
    if (is.null(fit)) next
    out[[length(out) + 1]] <- unlist(lapply(d$scales, function(s) route_pvalues(data$G, fit, s)))
  }
  do.call(rbind, out)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261221)
streams <- list(.Random.seed)
n_chunks <- ceiling(n_sets / chunk)
for (k in seq_len(length(designs) * n_chunks)) {
  streams[[k + 1]] <- nextRNGStream(streams[[k]])
}
started <- Sys.time()
table <- do.call(rbind, lapply(seq_along(designs), function(i) {
  d <- designs[[i]]
  seeds <- streams[(i - 1) * n_chunks + seq_len(n_chunks)]
  p <- do.call(rbind, mclapply(seeds, function(s) run_chunk(d, s), mc.cores = cores))
  p <- p[seq_len(n_sets), , drop = FALSE]
  do.call(rbind, lapply(colnames(p), function(column) {
    parts <- strsplit(column, ".", fixed = TRUE)[[1]]
    data.frame(design = d$design, scores = parts[1], route = parts[2], alpha = alphas,
               type_I_error = vapply(alphas, function(a) mean(p[, column] <= a), 0),
               mc_se = sqrt(alphas * (1 - alphas) / n_sets), n_sets = n_sets, B = B)
  }))
}))
write.csv(table, "data-raw/binary_type1.csv", row.names = FALSE)
cat(sprintf("%d data sets per design, B = %d, %d cores, %.0f s\n", n_sets, B, cores,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
options(width = 200)
print(table, row.names = FALSE, digits = 4)
