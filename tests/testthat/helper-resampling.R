# Independent R computations of the resampling routines: the engines'
# shuffle applied draw after draw, Bernoulli outcomes from runif, scores
# summed over the subjects in order and the matrix routines' statistics.

resampled_statistics <- function(left, v, powers) {
  s <- drop(seq_product(left, matrix(v)))
  vapply(powers, function(g) {
    if (is.infinite(g)) scan_max_abs(s) else pair_sum(c_pow(s, g))
  }, 0)
}

resampled_table <- function(rows, powers) {
  t0 <- matrix(as.double(unlist(rows)), ncol = length(powers), byrow = TRUE)
  colnames(t0) <- as.character(powers)
  t0
}

ref_shuffle_null <- function(left, residuals, powers, n) {
  rows <- lapply(seq_len(n), function(d) {
    resampled_statistics(left, ref_shuffle(residuals, length(residuals)), powers)
  })
  resampled_table(rows, powers)
}

ref_bootstrap_null <- function(left, mu, powers, n) {
  rows <- lapply(seq_len(n), function(d) {
    resampled_statistics(left, as.numeric(runif(length(mu)) < mu) - mu, powers)
  })
  resampled_table(rows, powers)
}
