# Makes data/tovl_operating_characteristics.rda: type I error at alpha =
# 0.05, 0.01 and 0.001 and power at 0.05 of the routes and options of
# adaptive_test() under its defaults (n_null = 1000, Beta(1, 25) weights,
# minor-allele counts) on three simulated designs, and prints the table as
# Markdown (for R/data.R).
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/operating_characteristics.R
# TOVL_OC_REPS sets the null data sets per row (default 1000; power uses
# half as many), TOVL_OC_CORES the forked workers (default 4). Each chunk
# of data sets has its own L'Ecuyer stream, so the results do not depend
# on the cores.
library(Tovl)
library(parallel)
# One thread per forked worker.
options(Tovl.threads = 1)

reps <- as.integer(Sys.getenv("TOVL_OC_REPS", "1000"))
cores <- as.integer(Sys.getenv("TOVL_OC_CORES", "4"))
alphas <- c(0.05, 0.01, 0.001)
chunk <- 50

# (a) 400 subjects, covariates age and sex, 10 variants with frequencies
# 0.01 to 0.3: two haplotypes per subject, each from a latent normal chain
# with neighbour correlation 0.6 cut at the variant's frequency, giving
# allele counts whose neighbours correlate at about 0.3. The alternative:
# two of the rarer variants with effects of opposite sign (twice as large
# on the logit scale of the binary trait, about 9% cases).
chain <- function() {
  n <- 400
  m <- 10
  maf <- exp(seq(log(0.01), log(0.3), length.out = m))
  haplotype <- function() {
    z <- matrix(0, n, m)
    z[, 1] <- rnorm(n)
    for (j in 2:m) z[, j] <- 0.6 * z[, j - 1] + sqrt(1 - 0.6^2) * rnorm(n)
    (z < rep(qnorm(maf), each = n)) + 0
  }
  G <- haplotype() + haplotype()
  covariates <- cbind(age = rnorm(n, 50, 10), sex = rbinom(n, 1, 0.5))
  list(G = G, covariates = covariates,
       base = 0.02 * (covariates[, "age"] - 50) + 0.3 * covariates[, "sex"],
       effect = c(0, 0.9, 0, 0, -0.6, 0, 0, 0, 0, 0), intercept = -2.55, binary_scale = 2)
}

# (b) A covariate that shifts every allele frequency by 1 logit per SD and
# the trait by 1 logit per SD; 1,000 subjects, common variants, about 27%
# cases. The alternative: two variants with log odds ratios of opposite
# sign.
confounded <- function() {
  n <- 1000
  x <- rnorm(n)
  f <- c(0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.2, 0.3, 0.1)
  p <- plogis(outer(x, qlogis(f), "+"))
  G <- matrix(rbinom(length(p), 2, p), n)
  list(G = G, covariates = cbind(x = x), base = x,
       effect = c(0.35, 0, 0, 0, -0.25, 0, 0, 0, 0, 0), intercept = -1.3,
       binary_scale = 1)
}

# (c) 1,000 subjects, 6.6% cases, 10 variants of which 7 below frequency
# 0.02, and an unconfounded covariate. The alternative: three of the rare
# variants raise the log odds by 1 per copy.
rare <- function() {
  n <- 1000
  x <- rnorm(n)
  f <- c(0.002, 0.004, 0.006, 0.008, 0.01, 0.014, 0.018, 0.05, 0.1, 0.2)
  G <- matrix(rbinom(n * length(f), 2, rep(f, each = n)), n)
  list(G = G, covariates = cbind(x = x), base = 0.5 * x,
       effect = c(0, 1, 0, 1, 0, 1, 0, 0, 0, 0), intercept = -2.75,
       binary_scale = 1)
}

trait <- function(d, signal, binary) {
  eta <- d$base + signal * (if (binary) d$binary_scale else 1) * drop(d$G %*% d$effect)
  if (binary) rbinom(length(eta), 1, plogis(d$intercept + eta)) else eta + rnorm(length(eta))
}

row <- function(design, trait, method, option = "default", ...) {
  list(design = design, trait = trait, method = method, option = option, args = list(...))
}
chain_rows <- list(
  row("chain, n = 400", "quantitative", "permutation"),
  row("chain, n = 400", "quantitative", "simulation"),
  row("chain, n = 400", "quantitative", "permutation", "weights = NULL", weights = NULL),
  row("chain, n = 400", "quantitative", "permutation", "weights = NULL, standardize = TRUE",
      weights = NULL, standardize = TRUE),
  row("chain, n = 400", "quantitative", "permutation",
      "weights = NULL, standardize = TRUE, powers = Inf",
      weights = NULL, standardize = TRUE, powers = Inf),
  row("chain, n = 400", "quantitative", "permutation", "powers = 1 (burden)", powers = 1),
  row("chain, n = 400", "binary, 9% cases", "bootstrap"),
  row("chain, n = 400", "binary, 9% cases", "permutation"),
  row("chain, n = 400", "binary, 9% cases", "simulation"),
  row("chain, n = 400", "binary, 9% cases", "bootstrap", "weights = NULL, standardize = TRUE",
      weights = NULL, standardize = TRUE),
  row("chain, n = 400", "binary, 9% cases", "permutation", "weights = NULL, standardize = TRUE",
      weights = NULL, standardize = TRUE),
  row("chain, n = 400", "binary, 9% cases", "simulation", "weights = NULL, standardize = TRUE",
      weights = NULL, standardize = TRUE)
)
routes <- c("bootstrap", "permutation", "simulation")
binary_rows <- c(
  lapply(routes, function(r) row("confounder, n = 1000", "binary, 27% cases", r)),
  lapply(routes, function(r) row("rare variants, n = 1000", "binary, 6.6% cases", r)),
  lapply(routes, function(r) {
    row("rare variants, n = 1000", "binary, 6.6% cases", r,
        "weights = NULL, standardize = TRUE", weights = NULL, standardize = TRUE)
  })
)
rows <- c(chain_rows, binary_rows)
makers <- list(`chain, n = 400` = chain, `confounder, n = 1000` = confounded,
               `rare variants, n = 1000` = rare)

p_adaptive <- function(r, signal) {
  repeat {
    d <- makers[[r$design]]()
    binary <- startsWith(r$trait, "binary")
    y <- trait(d, signal, binary)
    if (!binary || length(unique(y)) == 2) break
  }
  args <- c(list(y, d$G, d$covariates, family = if (binary) "binomial" else "gaussian",
                 method = r$method), r$args)
  fit <- tryCatch(do.call(adaptive_test, args), error = function(e) NULL)
  if (is.null(fit)) NA else fit$p.adaptive
}

# A chunk of `chunk` data sets of one row under one signal, on its own stream.
run_chunk <- function(task) {
  assign(".Random.seed", task$seed, envir = globalenv())
  vapply(seq_len(chunk), function(i) p_adaptive(rows[[task$row]], task$signal), 0)
}

RNGkind("L'Ecuyer-CMRG")
set.seed(20261)
n_null_chunks <- ceiling(reps / chunk)
n_power_chunks <- ceiling(reps / 2 / chunk)
tasks <- list()
seed <- .Random.seed
for (i in seq_along(rows)) {
  for (signal in c(0, 1)) {
    for (k in seq_len(if (signal == 0) n_null_chunks else n_power_chunks)) {
      seed <- nextRNGStream(seed)
      tasks[[length(tasks) + 1L]] <- list(row = i, signal = signal, seed = seed)
    }
  }
}
started <- Sys.time()
p <- mclapply(tasks, run_chunk, mc.cores = cores, mc.preschedule = FALSE)
seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
task_row <- vapply(tasks, function(t) t$row, 0)
task_signal <- vapply(tasks, function(t) t$signal, 0)
table <- do.call(rbind, lapply(seq_along(rows), function(i) {
  null <- unlist(p[task_row == i & task_signal == 0])[seq_len(reps)]
  alternative <- unlist(p[task_row == i & task_signal == 1])[seq_len(reps %/% 2)]
  rejects <- vapply(alphas, function(a) mean(null <= a, na.rm = TRUE), 0)
  data.frame(design = rows[[i]]$design, trait = rows[[i]]$trait, method = rows[[i]]$method,
             option = rows[[i]]$option, type_I_0.05 = rejects[1], type_I_0.01 = rejects[2],
             type_I_0.001 = rejects[3], power = mean(alternative <= 0.05, na.rm = TRUE),
             n_sets = sum(!is.na(null)), stringsAsFactors = FALSE)
}))
tovl_operating_characteristics <- table
cat(sprintf("%d null data sets per row (power %d), %d cores, %.0f s\n", reps, reps %/% 2,
            cores, seconds))
cat(sprintf("Monte Carlo SE at nominal level: %s\n",
            paste(sprintf("%.4f at %g", sqrt(alphas * (1 - alphas) / reps), alphas),
                  collapse = ", ")))
options(width = 200)
print(table, digits = 3)
# The rows of the help page: short design, trait and score names.
scores <- c(default = "Beta", `weights = NULL` = "unweighted",
            `weights = NULL, standardize = TRUE` = "z-scores",
            `weights = NULL, standardize = TRUE, powers = Inf` = "z-scores, Inf only",
            `powers = 1 (burden)` = "Beta, 1 only")
cat("\n| design | trait | method | scores | type I error at 0.05 | at 0.01 | at 0.001 | power |\n",
    "|---|---|---|---|---|---|---|---|\n", sep = "")
cat(sprintf("| %s | %s | %s | %s | %.3f | %.4f | %.4f | %.3f |\n",
            sub(" variants", "", sub(", n = .*", "", table$design)),
            sub("binary, ", "", table$trait),
            table$method, scores[table$option], table$type_I_0.05, table$type_I_0.01,
            table$type_I_0.001, table$power), sep = "")
save(tovl_operating_characteristics, file = "data/tovl_operating_characteristics.rda",
     compress = "xz", version = 2)
