# Independent R computations of the resampling routines: the engines'
# shuffle applied draw after draw, Bernoulli outcomes from runif, scores
# summed over the subjects in order and the matrix routines' statistics.

# With `scales` (a column per weighting), the statistics of each column
# times the scores, weighting by weighting.
resampled_statistics <- function(left, v, powers, scales = matrix(1, nrow(left), 1)) {
  s <- drop(seq_product(left, matrix(v)))
  unlist(lapply(seq_len(ncol(scales)), function(w) {
    vapply(powers, function(g) {
      x <- scales[, w] * s
      if (is.infinite(g)) scan_max_abs(x) else pair_sum(c_pow(x, g))
    }, 0)
  }))
}

resampled_table <- function(rows, powers, scales = NULL) {
  t0 <- matrix(as.double(unlist(rows)), byrow = TRUE,
               ncol = length(powers) * if (is.null(scales)) 1 else ncol(scales))
  if (is.null(scales)) colnames(t0) <- as.character(powers)
  t0
}

ref_shuffle_null <- function(left, residuals, powers, n, scales = NULL) {
  rows <- lapply(seq_len(n), function(d) {
    v <- ref_shuffle(residuals, length(residuals))
    if (is.null(scales)) resampled_statistics(left, v, powers) else
      resampled_statistics(left, v, powers, scales)
  })
  resampled_table(rows, powers, scales)
}

ref_bootstrap_null <- function(left, mu, powers, n, scales = NULL) {
  rows <- lapply(seq_len(n), function(d) {
    v <- as.numeric(runif(length(mu)) < mu) - mu
    if (is.null(scales)) resampled_statistics(left, v, powers) else
      resampled_statistics(left, v, powers, scales)
  })
  resampled_table(rows, powers, scales)
}
