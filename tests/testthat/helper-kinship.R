# Nuclear families for the mixed null models: two unrelated parents and
# two to four children each, their relationship matrix (0.5 between parent
# and child and between siblings), genotypes dropped from parents to
# children, and polygenic family effects drawn from the relationship.

# `n` families of 4 to 6: the subjects' family and the relationship matrix.
nuclear_families <- function(n) {
  sizes <- sample(4:6, n, replace = TRUE)
  blocks <- lapply(sizes, function(k) {
    B <- matrix(0.5, k, k)
    B[1:2, 1:2] <- 0
    diag(B) <- 1
    B
  })
  total <- sum(sizes)
  K <- matrix(0, total, total)
  at <- split(seq_len(total), rep(seq_along(sizes), sizes))
  for (f in seq_along(sizes)) K[at[[f]], at[[f]]] <- blocks[[f]]
  list(family = rep(seq_along(sizes), sizes), sizes = sizes, K = K, blocks = blocks,
       roots = lapply(blocks, chol))
}

# Allele counts at variants of frequencies `maf`: parents' alleles drawn
# independently, each child taking one of each parent's two at random.
family_genotypes <- function(families, maf) {
  sizes <- families$sizes
  n_families <- length(sizes)
  # Per family, the parents' alleles in columns 1:2 (first) and 3:4.
  child <- rep(seq_len(n_families), sizes - 2)
  vapply(maf, function(f) {
    alleles <- matrix(rbinom(4 * n_families, 1, f), n_families, 4)
    pick <- matrix(sample.int(2, 2 * length(child), replace = TRUE), ncol = 2)
    children <- alleles[cbind(child, pick[, 1])] + alleles[cbind(child, 2 + pick[, 2])]
    parents <- cbind(alleles[, 1] + alleles[, 2], alleles[, 3] + alleles[, 4])
    # Each family's two parents, then its children.
    counts <- split(children, child)
    unlist(lapply(seq_len(n_families), function(k) c(parents[k, ], counts[[k]])))
  }, numeric(sum(sizes)))
}

# Family effects g ~ N(0, h2 K), drawn family by family.
family_effects <- function(families, h2) {
  roots <- families$roots
  unlist(lapply(roots, function(R) drop(crossprod(R, rnorm(nrow(R)))))) * sqrt(h2)
}
