# Coverage of the standard errors of tail estimates: how often the
# adaptive estimate of tail_pvalues() lies within 2 standard errors of a
# long plain count. Designs of m = 5, 20 and 50 scores with weak LD
# (exchangeable, correlation 0.1) and strong LD (AR(1), 0.9), observed
# scores with a signal on three variants scaled so that the adaptive
# p-value is near 1e-4, 1e-5 and 1e-6, the nine powers 1:8 and Inf, the
# default importance_sampling(), TOVL_BENCH_REPEATS (default 10) seeds per
# case on one thread. The reference counts at least TOVL_BENCH_DRAWS
# (default 1e8; three times that for 50 weakly correlated scores, whose
# first 1e8 lie high at 1e-6) plain draws per design on TOVL_BENCH_REFERENCE_THREADS
# (default 4) threads in one pass of blocks of 1e6 (plain_tail_reference()
# in bench/common.R; 5 to 15 minutes per 1e8 on a loaded machine), with its
# jackknife standard error over the blocks, which holds the error of its
# levels: at 1e-6 about 1.5 times sqrt(p / n). The scores and references
# are kept in TOVL_BENCH_REFERENCES (default
# bench/results/tails-coverage-references.rds) and reused while they hold
# at least the draws asked for, so that a change of the estimator is
# measured against the same references. Also each power's estimate at its
# observed statistic against the reference's count there. Then the tilted
# bootstrap on the rare binary design of data-raw/bootstrap_tails.R with
# stronger effects (p near 1e-5 and 1e-6): the spread of its estimates over
# 20 seeds against the reported standard error, and their coverage of 4e7
# and 2e8 plain bootstrap draws (below). Prints
# the tables and writes bench/results/tails-coverage.csv,
# tails-coverage-powers.csv and tails-coverage-bootstrap.csv.
# Run from the package root: Rscript bench/bench-tails-coverage.R
suppressPackageStartupMessages(library(Tovl))
source("bench/common.R")
tails <- asNamespace("Tovl")

n_reference <- as.numeric(Sys.getenv("TOVL_BENCH_DRAWS", "1e8"))
# 50 weakly correlated scores take three times the draws: at 1e-6 their
# first 1e8 lie high (bench-tails-exchangeable.R).
draws_for <- function(name) if (name == "m50_weak") 3 * n_reference else n_reference
repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "10"))
reference_threads <- as.integer(Sys.getenv("TOVL_BENCH_REFERENCE_THREADS", "4"))
kept_file <- Sys.getenv("TOVL_BENCH_REFERENCES",
                        file.path("bench", "results", "tails-coverage-references.rds"))
block <- 1e6
powers <- c(1:8, Inf)
targets <- c(1e-4, 1e-5, 1e-6)
designs <- list()
for (k in c(5, 20, 50)) {
  designs[[sprintf("m%d_weak", k)]] <- 0.1 + diag(0.9, k)
  designs[[sprintf("m%d_strong", k)]] <- 0.9^abs(outer(1:k, 1:k, "-"))
}

# Observed scores: a null-like part plus a signal on three variants,
# scaled until a small estimate is near `target`.
scores_at <- function(V, target) {
  k <- nrow(V)
  set.seed(7)
  base <- drop(crossprod(chol(V), rnorm(k))) / 2
  signal <- numeric(k)
  signal[unique(round(c(0.15, 0.45, 0.75) * k))] <- 1
  quick <- importance_sampling(pilot = 5000, draws = 20000)
  f <- function(a) {
    set.seed(1)
    log(tails$tail_pvalues(base + a * signal, V, powers, quick)$p.adaptive) - log(target)
  }
  base + stats::uniroot(f, c(0, 15), tol = 1e-3)$root * signal
}

# Plain simulation of the observed score vectors (rows of `u`) at once: in
# independent parts of at most 1e8 draws (seeds 99, 98, ...), whose mean
# weighted by their draws is the reference, with its standard error from
# each part's own.
reference <- function(V, u, n_draws) {
  sizes <- diff(c(seq(0, n_draws, by = 1e8), if (n_draws %% 1e8) n_draws))
  parts <- lapply(seq_along(sizes), function(k) {
    plain_tail_reference(V, u, sizes[k], powers, block, seed = 100 - k)
  })
  shares <- sizes / n_draws
  list(u = u, ref = drop(vapply(parts, as.numeric, numeric(nrow(u))) %*% shares),
       se = sqrt(drop(vapply(parts, attr, numeric(nrow(u)), "se")^2 %*% shares^2)),
       counts = Reduce(`+`, lapply(parts, attr, "counts")), n = n_draws)
}

kept <- if (nzchar(kept_file) && file.exists(kept_file)) readRDS(kept_file) else list()
rows <- list()
power_rows <- list()
for (name in names(designs)) {
  V <- designs[[name]]
  ref <- kept[[name]]
  if (is.null(ref) || is.null(ref$se) || ref$n < draws_for(name)) {
    u <- t(vapply(targets, function(p) scores_at(V, p), numeric(nrow(V))))
    options(Tovl.threads = reference_threads)
    wall <- system.time(ref <- reference(V, u, draws_for(name)))[["elapsed"]]
    cat(sprintf("%s: reference of %g draws in %.0f s on %d threads\n", name, draws_for(name),
                wall, reference_threads))
    kept[[name]] <- ref
    if (nzchar(kept_file)) saveRDS(kept, kept_file)
  }
  u <- ref$u
  options(Tovl.threads = 1)
  for (i in seq_along(targets)) {
    for (s in seq_len(repeats)) {
      set.seed(100 + s)
      r <- tails$tail_pvalues(u[i, ], V, powers, importance_sampling())
      rows[[length(rows) + 1]] <- data.frame(
        design = name, m = nrow(V), target = targets[i], seed = 100 + s,
        estimate = r$p.adaptive, se = r$se.adaptive, reference = ref$ref[i], draws = ref$n,
        reference_se = ref$se[i], reference_count_se = sqrt(ref$ref[i] * (1 - ref$ref[i]) / ref$n))
      # Each power's tail at its observed statistic, a fixed threshold, whose
      # count has the binomial error alone.
      counted <- ref$counts[i, ] / ref$n
      power_rows[[length(power_rows) + 1]] <- data.frame(
        design = name, target = targets[i], power = names(r$p.value), estimate = r$p.value,
        reference = counted, draws = ref$n,
        z = (r$p.value - counted) / sqrt(r$se^2 + counted * (1 - counted) / ref$n))
    }
  }
}
options(Tovl.threads = NULL)
runs <- do.call(rbind, rows)
runs$z <- (runs$estimate - runs$reference) / sqrt(runs$se^2 + runs$reference_se^2)
# The same with the reference's counting error alone, sqrt(p / n).
runs$z_count <- (runs$estimate - runs$reference) / sqrt(runs$se^2 + runs$reference_count_se^2)
table <- do.call(rbind, lapply(split(runs, list(runs$design, runs$target), drop = TRUE),
                               function(d) {
  data.frame(design = d$design[1], target = d$target[1], reference = d$reference[1],
             reference_draws = d$draws[1],
             reference_rel_se = d$reference_se[1] / d$reference[1],
             mean_rel_error = mean(d$estimate) / d$reference[1] - 1,
             rel_sd_repeats = stats::sd(d$estimate) / mean(d$estimate),
             mean_rel_se = mean(d$se / d$estimate),
             within_2_se = mean(abs(d$z) <= 2),
             within_2_count_se = mean(abs(d$z_count) <= 2))
}))
table <- table[order(table$target, table$design), ]
cat(sprintf("cores: %d; estimates on 1 thread; %d repeats; references of at least %g draws\n",
            parallel::detectCores(), repeats, n_reference))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("within 2 combined standard errors: %.3f of %d estimates (%s)\n",
            mean(abs(runs$z) <= 2), nrow(runs),
            paste(sprintf("%g: %.3f", targets, tapply(abs(runs$z) <= 2, runs$target, mean)[
              as.character(targets)]), collapse = ", ")))
cat(sprintf("with the reference's counting error alone: %.3f\n", mean(abs(runs$z_count) <= 2)))
# Per power at the observed statistics, where the reference counts 20 or more.
by_power <- do.call(rbind, power_rows)
by_power <- by_power[by_power$reference * by_power$draws >= 20, ]
power_table <- do.call(rbind, lapply(split(by_power, by_power$power), function(d) {
  data.frame(power = d$power[1], cases = nrow(d) / repeats,
             smallest_reference = min(d$reference),
             mean_rel_error = mean(d$estimate / d$reference - 1),
             within_2_se = mean(abs(d$z) <= 2))
}))
power_table <- power_table[order(match(power_table$power, tails$power_labels(powers))), ]
print(format(power_table, digits = 3),
      row.names = FALSE)

# The tilted bootstrap: spread over seeds against the reported error, and
# coverage of a long plain bootstrap where one is affordable.
rare_design <- function(effect) {
  set.seed(52)
  n <- 1000
  x <- rnorm(n)
  f <- c(0.002, 0.004, 0.006, 0.008, 0.01, 0.014, 0.018, 0.05, 0.1, 0.2)
  G <- matrix(rbinom(n * 10, 2, rep(f, each = n)), n)
  beta <- effect * c(0, 0, 0, 1, 0, 1, 0, 0, 0, 0)
  y <- rbinom(n, 1, plogis(-2.75 + 0.5 * x + drop(G %*% beta)))
  X <- cbind(1, x)
  mu <- glm.fit(X, y, family = binomial())$fitted.values
  w <- mu * (1 - mu)
  left <- t(G - X %*% solve(crossprod(X, w * X), crossprod(X, w * G)))
  left <- left / sqrt(rowSums(left^2 * rep(w, each = nrow(left))))  # z-scores
  list(scores = drop(left %*% (y - mu)), left = left, mu = mu)
}
# The references, kept with the others: of the effect-2 design (p near
# 1e-5) TOVL_BENCH_BOOTSTRAP_DRAWS (default 4e7) plain bootstrap draws, of
# the effect-1.6 design (p near 1e-6) TOVL_BENCH_BOOTSTRAP_DEEP_DRAWS
# (default 2e8), for a jackknife error near 10%.
boot_draws <- c("2" = as.numeric(Sys.getenv("TOVL_BENCH_BOOTSTRAP_DRAWS", "4e7")),
                "1.6" = as.numeric(Sys.getenv("TOVL_BENCH_BOOTSTRAP_DEEP_DRAWS", "2e8")))
boot_reference <- function(d, effect) {
  name <- if (effect == 2) "bootstrap" else paste0("bootstrap_", effect)
  n_draws <- boot_draws[[as.character(effect)]]
  ref <- kept[[name]]
  if (is.null(ref) || !identical(ref$scores, d$scores) || ref$n < n_draws) {
    options(Tovl.threads = reference_threads)
    wall <- system.time(counted <- plain_tail_reference(
      NULL, matrix(d$scores, 1), n_draws, powers, block,
      draw = function(n) bootstrap_null(d$left, d$mu, powers, n)))[["elapsed"]]
    cat(sprintf("bootstrap, effect %g: reference of %g draws in %.0f s on %d threads\n",
                effect, n_draws, wall, reference_threads))
    ref <- kept[[name]] <<- list(scores = d$scores, ref = as.numeric(counted),
                                 se = attr(counted, "se"), n = n_draws)
    if (nzchar(kept_file)) saveRDS(kept, kept_file)
  }
  ref
}
boot <- do.call(rbind, lapply(c(2, 1.6), function(effect) {
  d <- rare_design(effect)
  ref <- boot_reference(d, effect)
  options(Tovl.threads = 1)
  r <- t(vapply(1:20, function(s) {
    set.seed(100 + s)
    e <- tails$bootstrap_tail_pvalues(d$scores, d$left, d$mu, powers)
    c(e$p.adaptive, e$se.adaptive)
  }, numeric(2)))
  data.frame(effect = effect, mean_estimate = mean(r[, 1]),
             rel_sd_repeats = stats::sd(r[, 1]) / mean(r[, 1]),
             mean_rel_se = mean(r[, 2] / r[, 1]), reference = ref$ref,
             reference_rel_se = ref$se / ref$ref,
             mean_rel_error = mean(r[, 1]) / ref$ref - 1,
             within_2_se = mean(abs(r[, 1] - ref$ref) <= 2 * sqrt(r[, 2]^2 + ref$se^2)))
}))
options(Tovl.threads = NULL)
print(format(boot, digits = 3), row.names = FALSE)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(table, file.path("bench", "results", "tails-coverage.csv"), row.names = FALSE)
utils::write.csv(power_table, file.path("bench", "results", "tails-coverage-powers.csv"),
                 row.names = FALSE)
utils::write.csv(boot, file.path("bench", "results", "tails-coverage-bootstrap.csv"),
                 row.names = FALSE)
