# Accuracy and cost of tail estimation against plain simulation: three
# covariance designs of 20 variants, observed scores placed so that the
# adaptive p-value is near 1e-3, 1e-4 and 1e-5, powers 1:8 and Inf. The
# reference counts TOVL_BENCH_DRAWS (default 1e7) plain draws, and
# TOVL_BENCH_LONG (default 1e8; 0 for none) for the first design, on
# TOVL_BENCH_REFERENCE_THREADS (default 4) threads, in blocks of 1e6 and
# two passes (the second replays the first's draws), so memory stays
# bounded: per-power counts at the observed statistics, then the draws
# beyond each power's level of the smallest count. The long reference (12
# minutes on 3 threads) is kept in bench/fixtures/tails-reference.txt and
# used while its design, scores and draws are those of the run (otherwise
# counted again); TOVL_BENCH_REMAKE=1 counts it and writes the file. Each
# estimate is repeated TOVL_BENCH_REPEATS (default 5) times on one thread,
# with the default importance_sampling(); also a set at p near 1e-8 per
# design, with the defaults and with half the draws. Reports estimate,
# reference, relative error, the error in combined standard errors, the
# spread over repeats against the reported standard error, seconds per
# set, and beside it the seconds that plain simulation on one thread,
# timed in the same run, would need for the same standard error; writes
# bench/results/tails.csv.
# Run from the package root: Rscript bench/bench-tails.R
suppressPackageStartupMessages(library(Tovl))
source("bench/common.R")
tails <- asNamespace("Tovl")

n_short <- as.numeric(Sys.getenv("TOVL_BENCH_DRAWS", "1e7"))
n_long <- as.numeric(Sys.getenv("TOVL_BENCH_LONG", "1e8"))
repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "5"))
reference_threads <- as.integer(Sys.getenv("TOVL_BENCH_REFERENCE_THREADS", "4"))
block <- 1e6
powers <- c(1:8, Inf)
k <- 20

designs <- list(
  exchangeable = 0.3 + diag(0.7, k),
  ar1 = 0.8^abs(outer(1:k, 1:k, "-")),
  blocks = local({
    V <- kronecker(diag(4), matrix(0.6, 5, 5)) + diag(0.4, k)
    s <- sqrt(seq(0.2, 1, length.out = k))  # unequal score variances
    V * outer(s, s)
  })
)

# Observed scores: a fixed null-like part plus a signal on three variants,
# scaled until the adaptive estimate (small runs) is near `target`.
scores_at <- function(V, target) {
  set.seed(7)
  base <- drop(crossprod(chol(V), rnorm(k))) / 2
  signal <- numeric(k)
  signal[c(3, 9, 15)] <- sqrt(diag(V))[c(3, 9, 15)]
  quick <- importance_sampling(pilot = 5000, draws = 20000)
  f <- function(a) {
    set.seed(1)
    log(tails$tail_pvalues(base + a * signal, V, powers, quick)$p.adaptive) - log(target)
  }
  base + stats::uniroot(f, c(0, 12), tol = 1e-3)$root * signal
}

# Plain simulation of all the observed score vectors (rows of `u`) at once.
reference <- function(V, u, n_reference) plain_tail_reference(V, u, n_reference, powers, block)

# The long reference, from the kept file when it was counted for the same
# design, scores and draws; counted afresh (and kept, with remake) else.
reference_file <- file.path("bench", "fixtures", "tails-reference.txt")
kept_reference <- function(V, u, n_reference) {
  key <- list(V = V, u = u, n_reference = n_reference, powers = powers, block = block)
  remake <- nzchar(Sys.getenv("TOVL_BENCH_REMAKE"))
  if (!remake && file.exists(reference_file)) {
    kept <- dget(reference_file)
    if (identical(kept$key, key)) {
      cat("long reference read from", reference_file, "\n")
      return(kept$reference)
    }
    cat(reference_file, "holds the reference of other scores or draws: counting again\n")
  }
  ref <- reference(V, u, n_reference)
  if (remake) {
    kept <- deparse(list(key = key, reference = ref),
                    control = c("keepNA", "keepInteger", "hexNumeric", "niceNames",
                                "showAttributes"))
    writeLines(c("# The long reference of bench/bench-tails.R (TOVL_BENCH_REMAKE=1 remakes it).",
                 kept), reference_file)
  }
  ref
}

# The defaults, and a lighter setting for the far tail.
settings <- list(default = importance_sampling(),
                 light = importance_sampling(pilot = 1e4, draws = 5e4))
# Seconds per plain draw (statistics and counts at the observed ones) on
# one thread, for the cost of plain simulation at a given standard error.
plain_seconds <- local({
  old <- options(Tovl.threads = 1)
  factor <- t(chol(designs[[1]]))
  set.seed(5)
  wall <- system.time(colSums(abs(simulate_null(factor, powers, 1e6)) >= 3))[["elapsed"]]
  options(old)
  wall / 1e6
})
rows <- list()
old <- options(Tovl.threads = reference_threads)
for (name in names(designs)) {
  V <- designs[[name]]
  targets <- c(1e-3, 1e-4, 1e-5, 1e-8)
  u <- t(vapply(targets, function(p) scores_at(V, p), numeric(k)))
  long <- name == names(designs)[1] && n_long > 0
  n_reference <- if (long) n_long else n_short
  count <- if (long) kept_reference else reference
  wall <- system.time(ref <- count(V, u[1:3, , drop = FALSE], n_reference))[["elapsed"]]
  cat(sprintf("%s: reference of %g draws in %.0f s on %d threads\n", name, n_reference, wall,
              reference_threads))
  cases <- rbind(data.frame(row = seq_along(targets), setting = "default"),
                 data.frame(row = 4L, setting = "light"))
  for (case in seq_len(nrow(cases))) {
    i <- cases$row[case]
    control <- settings[[cases$setting[case]]]
    options(Tovl.threads = 1)
    runs <- lapply(seq_len(repeats), function(s) {
      set.seed(100 + s)
      seconds <- system.time(r <- tails$tail_pvalues(u[i, ], V, powers, control))[["elapsed"]]
      c(p = r$p.adaptive, se = r$se.adaptive, seconds = seconds)
    })
    options(Tovl.threads = reference_threads)
    runs <- do.call(rbind, runs)
    p_ref <- if (i <= 3) ref[i] else NA
    se_ref <- sqrt(p_ref * (1 - p_ref) / n_reference)
    p_est <- runs[1, "p"]
    plain <- p_est * (1 - p_est) / runs[1, "se"]^2 * plain_seconds
    rows[[length(rows) + 1]] <- data.frame(
      design = name, target = targets[i], setting = cases$setting[case], estimate = p_est,
      rel_se = runs[1, "se"] / runs[1, "p"], reference = p_ref,
      reference_draws = if (i <= 3) n_reference else NA,
      rel_error = runs[1, "p"] / p_ref - 1,
      z = (runs[1, "p"] - p_ref) / sqrt(runs[1, "se"]^2 + se_ref^2),
      mean_rel_error = mean(runs[, "p"]) / p_ref - 1,
      rel_sd_repeats = stats::sd(runs[, "p"]) / mean(runs[, "p"]),
      mean_rel_se = mean(runs[, "se"] / runs[, "p"]),
      seconds_per_set = stats::median(runs[, "seconds"]),
      plain_seconds_same_se = plain,
      speedup = plain / stats::median(runs[, "seconds"]))
  }
}
options(old)
table <- do.call(rbind, rows)
cat(sprintf(paste("cores: %d; estimates on 1 thread, references on %d; %d repeats;",
                  "plain simulation %.2g s per draw on 1 thread\n"),
            parallel::detectCores(), reference_threads, repeats, plain_seconds))
print(format(table, digits = 3), row.names = FALSE)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(table, file.path("bench", "results", "tails.csv"), row.names = FALSE)
