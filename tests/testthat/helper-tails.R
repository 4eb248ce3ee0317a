# An R computation of the tail routine, one draw and one sum at a time, in
# the routine's order: a uniform picks the component, a normal fill gives
# the rest (turned by the component's rotation, if any); log weights by
# log-sum-exp without terms 40 below the largest; whole powers by running
# products, segment by segment of the scores; tails in the order of the
# magnitudes.
ref_tail_draws <- function(factor, powers, mixture, n_draws, observed, n_groups,
                           segments = nrow(factor)) {
  means <- mixture$means
  sds <- mixture$sds
  shares <- mixture$shares
  r <- nrow(means)
  K <- ncol(means)
  turn <- if (is.null(mixture$rotation_of)) numeric(K) else mixture$rotation_of
  rotation <- function(t) mixture$rotations[, (t - 1) * r + seq_len(r), drop = FALSE]
  cumulative <- numeric(K)
  total <- 0
  constant <- numeric(K)
  for (k in seq_len(K)) {
    total <- total + shares[k]
    cumulative[k] <- total
    c <- log(shares[k])
    for (j in seq_len(r)) {
      c <- c - ((0.5 * (means[j, k] * means[j, k])) * (1 / (sds[j, k] * sds[j, k])) +
                  log(sds[j, k]))
    }
    constant[k] <- c
  }
  codes <- ifelse(is.infinite(powers), 0, powers)
  p <- length(codes)
  ends <- cumsum(segments)
  a <- matrix(0, n_draws, p * length(segments))
  lw <- numeric(n_draws)
  for (i in seq_len(n_draws)) {
    u <- runif(1) * total
    k <- min(which(cumulative > u), K)
    x <- ref_normal_fill(r)
    z <- if (turn[k] > 0) {
      drop(seq_product(rotation(turn[k]), matrix(sds[, k] * x)))
    } else {
      means[, k] + sds[, k] * x
    }
    l <- numeric(K)
    for (h in seq_len(K)) {
      s <- constant[h]
      for (j in seq_len(r)) s <- s + (means[j, h] * (1 / (sds[j, h] * sds[j, h]))) * z[j]
      if (any(sds[, h] != 1)) {
        y <- if (turn[h] > 0) drop(seq_product(t(rotation(turn[h])), matrix(z))) else z
        q <- 0
        for (j in seq_len(r)) q <- q + (0.5 * (1 - 1 / (sds[j, h] * sds[j, h]))) * (y[j] * y[j])
        s <- s + q
      }
      l[h] <- s
    }
    top <- max(l)
    d <- l - top
    lw[i] <- -(top + log(seq_sum(exp(d[d > -40]))))
    all_scores <- drop(seq_product(factor, matrix(z)))
    for (segment in seq_along(segments)) {
      scores <- all_scores[(ends[segment] - segments[segment]) + seq_len(segments[segment])]
      for (g in seq_along(codes)) {
        a[i, (segment - 1) * p + g] <- if (codes[g] == 0) max(abs(scores)) else
          abs(seq_sum(vapply(scores, function(x) {
            p <- x
            for (m in seq_len(codes[g] - 1)) p <- p * x
            p
          }, 0)))
      }
    }
  }
  ref_weighted_tails(a, lw, observed, n_groups)
}

# The weighted tails of draws with magnitudes `a` (one column per power)
# and log weights `lw`, in the order of the magnitudes.
ref_weighted_tails <- function(a, lw, observed, n_groups) {
  n_draws <- nrow(a)
  codes <- seq_len(ncol(a))
  w <- exp(lw)
  # Running sums `sums` along column g taken at the last draw of each run
  # of equal magnitudes.
  run_sums <- function(g, sums) {
    sorted <- -a[orders[[g]], g]
    sums[findInterval(sorted, sorted)]
  }
  block <- floor((seq_len(n_draws) - 1) * n_groups / n_draws)
  orders <- lapply(seq_along(codes), function(g) order(-a[, g]))
  # Running sums of the kept weights along each column, and the draws in
  # the adaptive event, leaving out `left` (none when NA).
  adaptive <- function(left) {
    kept <- is.na(left) | block != left
    sums <- lapply(seq_along(codes), function(g) {
      o <- orders[[g]]
      s <- 0
      out <- numeric(n_draws)
      for (q in seq_len(n_draws)) {
        if (kept[o[q]]) s <- s + w[o[q]]
        out[q] <- s
      }
      out
    })
    at_least <- vapply(seq_along(codes), function(g) sum(a[, g] >= observed[g]), 0)
    obs <- min(vapply(seq_along(codes), function(g) {
      if (at_least[g] == 0) 0 else sums[[g]][at_least[g]]
    }, 0))
    # A draw's own tail is the sum through the end of its run of equal
    # magnitudes.
    inside <- logical(n_draws)
    for (g in seq_along(codes)) inside[orders[[g]][run_sums(g, sums[[g]]) <= obs]] <- TRUE
    list(estimate = seq_sum(w[kept & inside]) / sum(kept), sums = sums,
         at_least = at_least, observed = obs)
  }
  full <- adaptive(NA)
  tail <- vapply(seq_along(codes), function(g) {
    if (full$at_least[g] == 0) 0 else full$sums[[g]][full$at_least[g]] / n_draws
  }, 0)
  tail_se <- vapply(seq_along(codes), function(g) {
    c <- full$at_least[g]
    if (c == 0) return(0)
    ww <- w[orders[[g]][seq_len(c)]]
    mean <- seq_sum(ww) / n_draws
    sqrt(max(0, seq_sum(ww * ww) / n_draws - mean * mean) / (n_draws - 1))
  }, 0)
  without <- vapply(seq_len(n_groups) - 1, function(h) adaptive(h)$estimate, 0)
  centre <- seq_sum(without) / n_groups
  levels <- vapply(seq_along(codes), function(g) {
    sorted <- a[orders[[g]], g]
    qualifying <- which(run_sums(g, full$sums[[g]]) <= full$observed)
    if (length(qualifying) == 0) sorted[1] else sorted[max(qualifying)]
  }, 0)
  list(tail = tail, tail_se = tail_se, adaptive = full$estimate,
       adaptive_se = sqrt(seq_sum((without - centre)^2) * (n_groups - 1) / n_groups),
       levels = levels, log_weights = lw)
}

# An R computation of the tilted bootstrap, in the routine's order: a
# uniform picks the tilt, then runif(n) < its probabilities gives the draw;
# scores summed over the subjects in order, log weights by log-sum-exp
# without terms 40 below the largest, the matrix routines' statistics
# segment by segment of the scores.
ref_tilted_draws <- function(left, mu, tilts, powers, n_draws, observed, n_groups,
                             segments = nrow(left)) {
  shares <- tilts$shares
  K <- length(shares)
  cumulative <- numeric(K)
  total <- 0
  for (k in seq_len(K)) {
    total <- total + shares[k]
    cumulative[k] <- total
  }
  offset <- log(shares) + tilts$constants
  codes <- ifelse(is.infinite(powers), 0, powers)
  segment_of <- rep(seq_along(segments), segments)
  a <- matrix(0, n_draws, length(powers) * length(segments))
  lw <- numeric(n_draws)
  for (i in seq_len(n_draws)) {
    u <- runif(1) * total
    k <- min(which(cumulative > u), K)
    v <- as.numeric(runif(length(mu)) < tilts$probabilities[, k]) - mu
    s <- drop(seq_product(left, matrix(v)))
    l <- vapply(seq_len(K), function(h) {
      acc <- offset[h]
      for (j in seq_along(s)) acc <- acc + tilts$linear[j, h] * s[j]
      acc
    }, 0)
    top <- max(l)
    d <- l - top
    lw[i] <- -(top + log(seq_sum(exp(d[d > -40]))))
    a[i, ] <- unlist(lapply(split(s, segment_of), function(v) {
      vapply(codes, function(g) abs(ref_statistic(v, g)), 0)
    }))
  }
  ref_weighted_tails(a, lw, observed, n_groups)
}

# The direction search in R: optim's BFGS on the objective and gradient as
# R evaluates them.
ref_direction_maximum <- function(factor, g, start) {
  objective <- function(z) -(log(abs(sum((factor %*% z)^g))) - g / 2 * log(sum(z^2)))
  gradient <- function(z) {
    u <- drop(factor %*% z)
    -(g * drop(crossprod(factor, u^(g - 1))) / sum(u^g) - g * z / sum(z^2))
  }
  start <- start / sqrt(sum(start^2))
  if (!is.finite(objective(start))) return(start)
  stats::optim(start, objective, gradient, method = "BFGS",
               control = list(maxit = 200, reltol = 1e-10))$par
}
