# The .C calls of the permutation p-value engines and an independent R
# computation of what they return: the forward shuffle from runif draws,
# sequential scores, the statistics and the counting rules (the count of
# each permutation among the others by direct pairwise comparison).

call_get_pv <- function(x, t_obs, y, n_perm, n_rows = nrow(x),
                        n_cols = ncol(x)) {
  .C("R_get_pv", as.double(x), as.double(t_obs), y = as.double(y),
     as.integer(n_rows), as.integer(n_cols), as.integer(n_perm),
     out = double(2), NAOK = TRUE, PACKAGE = "Tovl")[c("out", "y")]
}

# get_pvs, or get_pvs2 when divisors are given; `out` is the vector handed in.
call_get_pvs <- function(x, t_obs, powers, y, n_perm, n_shuffle,
                         divisors = NULL, n_rows = nrow(x), n_cols = ncol(x),
                         n_pow = length(powers),
                         out = double(length(powers) + 1)) {
  counts <- list(as.integer(n_pow), as.integer(n_rows), as.integer(n_cols),
                 as.integer(n_perm), as.integer(n_shuffle))
  head <- list(as.double(x), as.double(t_obs), as.double(powers),
               y = as.double(y))
  args <- if (is.null(divisors)) {
    c("R_get_pvs", head, counts)
  } else {
    c("R_get_pvs2", head, list(as.double(divisors)), counts)
  }
  do.call(.C, c(args, list(out = as.double(out), NAOK = TRUE,
                           PACKAGE = "Tovl")))[c("out", "y")]
}

# Forward Fisher-Yates of y[1..n], one draw per position, the last included;
# the drawn index is i + trunc(u * width).
ref_shuffle <- function(y, n) {
  if (n <= 0) return(y)
  u <- runif(n)
  for (i in seq_len(n) - 1L) {
    k <- i + trunc(u[i + 1] * (n - i))
    held <- y[i + 1]
    y[i + 1] <- y[k + 1]
    y[k + 1] <- held
  }
  y
}

engine_scores <- function(x, y, n, m) {
  rows <- seq_len(max(n, 0))
  vapply(seq_len(max(m, 0)), function(c) seq_sum(x[rows + (c - 1) * n] * y[rows]), 0)
}

# Number of values with |value| >= |bound|; NaN on either side never counts.
count_at_least <- function(values, bound) sum(abs(values) >= abs(bound), na.rm = TRUE)

# Smallest value by a scan from `start` that only a strictly smaller one
# replaces.
scan_min <- function(v, start) {
  held <- start
  for (p in v) if (isTRUE(p < held)) held <- p
  held
}

ref_get_pv <- function(x, t_obs, y, n_perm, n_rows = nrow(x), n_cols = ncol(x)) {
  stat <- numeric(n_perm)
  for (i in seq_len(n_perm)) {
    y <- ref_shuffle(y, n_rows)
    stat[i] <- seq_sum(engine_scores(x, y, n_rows, n_cols))
  }
  list(out = c(t_obs, count_at_least(stat, t_obs) / n_perm), y = y)
}

# The B x K permutation statistics and the final y.
ref_perm_stat <- function(x, powers, y, n_perm, n_shuffle, divisors = NULL,
                          n_rows = nrow(x), n_cols = ncol(x)) {
  stat <- matrix(0, n_perm, length(powers))
  for (i in seq_len(n_perm)) {
    y <- ref_shuffle(y, n_shuffle)
    s <- engine_scores(x, y, n_rows, n_cols)
    if (!is.null(divisors)) s <- s / divisors
    for (k in seq_along(powers)) stat[i, k] <- ref_statistic(s, powers[k], engine_order)
  }
  list(stat = stat, y = y)
}

# (1 + the number of other permutations at least as extreme) / B, per entry.
pairwise_perm_pval <- function(stat) {
  n_perm <- nrow(stat)
  pval <- stat
  for (k in seq_len(ncol(stat))) {
    a <- abs(stat[, k])
    for (i in seq_len(n_perm)) {
      pval[i, k] <- (1 + count_at_least(a[-i], a[i])) / n_perm
    }
  }
  pval
}

# out[1..K] and out[K + 1] from the statistics; no power codes give 1.
engine_pvalues <- function(stat, t_obs, perm_pval = pairwise_perm_pval(stat)) {
  n_perm <- nrow(stat)
  n_pow <- ncol(stat)
  if (n_pow == 0) return(1)
  obs <- vapply(seq_len(n_pow), function(k) {
    count_at_least(stat[, k], t_obs[k]) / n_perm
  }, 0)
  min_perm <- vapply(seq_len(n_perm), function(i) {
    scan_min(perm_pval[i, -1], perm_pval[i, 1])
  }, 0)
  min_obs <- scan_min(obs, 1)
  c(obs, (1 + sum(min_perm <= min_obs)) / (n_perm + 1))
}

ref_get_pvs <- function(x, t_obs, powers, y, n_perm, n_shuffle,
                        divisors = NULL, n_rows = nrow(x), n_cols = ncol(x)) {
  perm <- ref_perm_stat(x, powers, y, n_perm, n_shuffle, divisors, n_rows, n_cols)
  list(out = engine_pvalues(perm$stat, t_obs), y = perm$y)
}

# The next double above a non-negative finite v (little-endian bit pattern
# plus one).
next_up <- function(v) {
  bytes <- as.integer(writeBin(v, raw(), endian = "little"))
  i <- 1
  repeat {
    bytes[i] <- bytes[i] + 1L
    if (bytes[i] < 256L) break
    bytes[i] <- 0L
    i <- i + 1
  }
  readBin(as.raw(bytes), "double", endian = "little")
}
