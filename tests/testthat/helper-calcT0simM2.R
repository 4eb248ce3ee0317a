# The independent R computation of list(Pvs, minp) for several groups, and
# the library's count of larger magnitudes compiled on its own.

# For each i, the number of l with |v[l]| > |v[i]|, comparing every pair
# (a comparison with NaN is false, so NaN counts for nobody and gets 0).
pairwise_larger <- function(v) {
  a <- abs(v)
  vapply(seq_along(a), function(i) sum(a > a[i], na.rm = TRUE), integer(1))
}

# Scores of one simulation, the two products grouped as the library groups
# them: the smaller intermediate first, left * normals on a tie.
ref_scores <- function(left, normals, right) {
  if (nrow(left) * ncol(normals) <= nrow(normals) * ncol(right)) {
    seq_product(seq_product(left, normals), right)
  } else {
    seq_product(left, seq_product(normals, right))
  }
}

# The simulated statistics T0 (n_sim x n_stat) from the current generator
# state.
ref_t0 <- function(left, right, inner, outer, n_sim, abs_flag) {
  n_groups <- nrow(left)
  inner_codes <- if (nrow(inner) > 0) inner[, 1] else numeric()
  outer_codes <- if (nrow(outer) > 0) outer[, 1] else numeric()
  n_outer <- length(outer_codes)
  t0 <- matrix(0, n_sim, length(inner_codes) * n_outer)
  for (i in seq_len(n_sim)) {
    normals <- matrix(ref_normal_fill(n_groups * nrow(right)), n_groups)
    scores <- ref_scores(left, normals, right)
    if (abs_flag == 1) scores <- abs(scores)
    for (j in seq_along(inner_codes)) for (k in seq_along(outer_codes)) {
      group_stat <- vapply(seq_len(n_groups), function(t) {
        ref_statistic(scores[t, ], inner_codes[j])
      }, numeric(1))
      t0[i, (j - 1) * n_outer + k] <- ref_statistic(group_stat, outer_codes[k],
                                                    zero_is_maximum = FALSE)
    }
  }
  t0
}

# list(Pvs, minp) of observed statistics against T0, counting pairwise.
ref_pvalues <- function(t0, t_obs) {
  n_sim <- nrow(t0)
  exceed <- vapply(seq_len(ncol(t0)), function(s) {
    if (n_sim == 0) return(0L)
    sum(abs(t0[, s]) > abs(t_obs[1, s]), na.rm = TRUE)
  }, integer(1))
  pvs <- exceed / n_sim
  min_obs <- Inf
  for (p in pvs) if (isTRUE(p < min_obs)) min_obs <- p
  sim_min <- rep(n_sim, n_sim)
  for (s in seq_len(ncol(t0))) sim_min <- pmin(sim_min, pairwise_larger(t0[, s]))
  list(Pvs = matrix(pvs, 1), minp = sum(min_obs > sim_min / n_sim))
}

# list(Pvs, minp) from the current generator state.
ref_calc_t0_sim_m2 <- function(left, right, inner, outer, n_sim, abs_flag,
                               t_obs) {
  ref_pvalues(ref_t0(left, right, inner, outer, n_sim, abs_flag), t_obs)
}

# The sort-based count of the library, on any values: its header compiled
# from the source tree beside the tests.
larger_counts <- function(v) {
  dll <- fixture_dll("larger_counts.cpp",
                     include = normalizePath(test_path("..", "..", "src")))
  .C(getNativeSymbolInfo("larger_counts", dll), as.double(v), length(v),
     out = integer(length(v)), NAOK = TRUE)$out
}
