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

# The logistic mixed fit by plain dense PQL with AI-REML, run far past the
# package's tolerance: S = W^-1 + tau K inverted with solve(), tau moved by
# score / information (held at 0), the working trait updated at the tau it
# was computed with, until tau and the linear predictor stop moving.
reference_pql <- function(y, X, K, iterations = 2000) {
  K <- K / mean(diag(K))
  start <- glm.fit(X, y, family = binomial())
  eta <- start$linear.predictors
  tau <- 0
  for (i in seq_len(iterations)) {
    mu <- plogis(eta)
    w <- mu * (1 - mu)
    working <- eta + (y - mu) / w
    Si <- solve(diag(1 / w) + tau * K)
    P <- Si - Si %*% X %*% solve(t(X) %*% Si %*% X, t(X) %*% Si)
    PY <- drop(P %*% working)
    KPY <- drop(K %*% PY)
    score <- sum(PY * KPY) - sum(P * K)
    tau_new <- max(0, tau + score / sum(KPY * (P %*% KPY)))
    eta_new <- working - PY / w
    done <- abs(tau_new - tau) < 1e-12 && max(abs(eta_new - eta)) < 1e-12
    tau <- tau_new
    eta <- eta_new
    if (done) break
  }
  list(tau = tau, mu = plogis(eta))
}
