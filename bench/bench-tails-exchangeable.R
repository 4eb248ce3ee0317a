# Each power's tail estimate on the exchangeable designs of
# bench/bench-tails-coverage.R (m = 20 and 50 scores, correlation 0.1)
# against a reference that draws no extreme values: for an exchangeable
# covariance the largest score given the others is normal, so P(|T_g| >= c)
# is the sum over j of P(|T_g| >= c and |u_j| is the largest | u_-j), exact
# given the others, averaged over TOVL_BENCH_CMC_DRAWS (default 2e5) plain
# draws of all the scores (R's own rnorm). This holds for the powers whose
# tail lies where one score is large (4 to 8 and Inf here; power 4 also
# reaches it through the common factor, which the average sees rarely, so
# its error is large); the maximum also has the exact value by one
# integral over the common factor. Beside them the tail estimates of
# tail_pvalues() (mean of TOVL_BENCH_REPEATS, default 5, seeds) and the
# counts of the coverage bench's plain reference, read from
# TOVL_BENCH_REFERENCES (default bench/results/tails-coverage-references.rds),
# which that bench writes.
# Writes bench/results/tails-exchangeable.csv.
# Run from the package root: Rscript bench/bench-tails-exchangeable.R
suppressPackageStartupMessages(library(Tovl))
tails <- asNamespace("Tovl")

n_draws <- as.numeric(Sys.getenv("TOVL_BENCH_CMC_DRAWS", "2e5"))
repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "5"))
kept <- readRDS(Sys.getenv("TOVL_BENCH_REFERENCES",
                           file.path("bench", "results", "tails-coverage-references.rds")))
powers <- c(1:8, Inf)
single <- c(4:8, Inf)
rho <- 0.1

# Sum over j of P(|T_g(u)| >= c_g, |u_j| largest | u_-j) for the powers
# `single` at their thresholds `c`, per draw; mean and standard error.
conditional_tails <- function(m, c) {
  beta <- rho / (1 + (m - 2) * rho)  # E(u_j | u_-j) = beta * sum(u_-j)
  s <- sqrt(1 - rho * beta * (m - 1))
  set.seed(1)
  U <- matrix(rnorm(n_draws * m), n_draws) %*% chol(rho + diag(1 - rho, m))
  A <- abs(U)
  first <- max.col(A, ties.method = "first")
  top <- A[cbind(seq_len(n_draws), first)]
  A[cbind(seq_len(n_draws), first)] <- -Inf
  second <- apply(A, 1, max)
  sums <- vapply(single, function(g) if (is.finite(g)) rowSums(U^g) else numeric(n_draws),
                 numeric(n_draws))
  root <- function(x, g) sign(x) * abs(x)^(1 / g)
  total <- matrix(0, n_draws, length(single))
  all_scores <- rowSums(U)
  for (j in seq_len(m)) {
    mean_j <- beta * (all_scores - U[, j])
    largest_other <- ifelse(first == j, second, top)
    for (i in seq_along(single)) {
      g <- single[i]
      if (is.infinite(g)) {
        up <- low <- rep(c[i], n_draws)
      } else {
        rest <- sums[, i] - U[, j]^g
        if (g %% 2 == 0) {
          up <- low <- root(pmax(c[i] - rest, 0), g)
        } else {
          up <- root(c[i] - rest, g)
          low <- root(c[i] + rest, g)
        }
      }
      # {|T_g| >= c} is {u_j >= up} or {u_j <= -low}, up > -low; each
      # intersected with {|u_j| >= largest other}.
      above <- function(x) stats::pnorm(x, mean_j, s, lower.tail = FALSE)
      below <- function(x) stats::pnorm(x, mean_j, s)
      M <- largest_other
      total[, i] <- total[, i] + above(pmax(up, M)) + below(pmin(-low, -M)) +
        pmax(0, below(-M) - below(up)) + pmax(0, below(-low) - below(M))
    }
  }
  list(p = colMeans(total), se = apply(total, 2, stats::sd) / sqrt(n_draws))
}

# The maximum's tail by one integral over the common factor w.
exact_maximum <- function(m, c) {
  a <- sqrt(rho)
  b <- sqrt(1 - rho)
  f <- function(w) stats::dnorm(w) * (1 - (stats::pnorm((c - a * w) / b) -
                                             stats::pnorm((-c - a * w) / b))^m)
  stats::integrate(f, -Inf, Inf, rel.tol = 1e-10)$value
}

rows <- list()
options(Tovl.threads = 1)
for (name in intersect(c("m20_weak", "m50_weak"), names(kept))) {
  ref <- kept[[name]]
  m <- ncol(ref$u)
  V <- rho + diag(1 - rho, m)
  for (i in seq_len(nrow(ref$u))) {
    observed <- abs(tails$power_statistics(ref$u[i, ], powers))
    at <- match(single, powers)
    cmc <- conditional_tails(m, observed[at])
    estimates <- rowMeans(vapply(seq_len(repeats), function(s) {
      set.seed(100 + s)
      tails$tail_pvalues(ref$u[i, ], V, powers)$p.value[at]
    }, numeric(length(at))))
    rows[[length(rows) + 1]] <- data.frame(
      design = name, row = i, power = tails$power_labels(single),
      conditional = cmc$p, conditional_rel_se = cmc$se / cmc$p,
      exact = ifelse(is.infinite(single), exact_maximum(m, observed[length(powers)]), NA),
      estimate = estimates, estimate_ratio = estimates / cmc$p,
      plain = ref$counts[i, at] / ref$n, plain_count = ref$counts[i, at],
      plain_ratio = ref$counts[i, at] / ref$n / cmc$p)
  }
}
table <- do.call(rbind, rows)
cat(sprintf("cores: %d; one thread; %g conditional draws; %d estimates each\n",
            parallel::detectCores(), n_draws, repeats))
print(format(table, digits = 3), row.names = FALSE)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(table, file.path("bench", "results", "tails-exchangeable.csv"), row.names = FALSE)
