# Tail estimation over a family of weightings: one tilted draw gives the
# scores of every weighting, so the mixture (or the bootstrap's tilts)
# holds components for every weighting and power, and the adaptive tail is
# the weighted share of draws whose smallest tail over all of them is at
# most the smallest observed one, as for one weighting (R/tails.R).

#' The tail estimation of a family for [test_set()]: `function(control)`
#' giving the estimates from each weighting's observed `scores`, or NULL
#' for a route without one. Every weighting's null scores are the first
#' weighting's times its `ratios` column, so their stacked covariance (by
#' simulation) or score matrices (by the bootstrap) come from the first
#' weighting's `route`.
#' @noRd
family_tail <- function(scores, route, ratios, powers) {
  K <- ncol(ratios)
  if (!is.null(route$V)) {
    return(function(control) {
      joint <- kronecker(matrix(1, K, K), route$V) * tcrossprod(as.vector(ratios))
      family_tail_pvalues(scores, joint, powers, control)
    })
  }
  if (is.null(route$mu)) return(NULL)
  function(control) {
    lefts <- lapply(seq_len(K), function(k) route$left * ratios[, k])
    bootstrap_family_tail_pvalues(scores, lefts, route$mu, powers, control)
  }
}

#' Tail p-values of a family's observed scores under the joint normal null
#' of its weightings' scores: `scores` a list of each weighting's scores
#' (named by weighting), `V` the covariance of all of them stacked, by
#' importance sampling under `control`. Each weighting's scores are divided
#' by their largest standard deviation; the draws z live in the basis of
#' the stacked covariance, and each weighting's directions and power-2 tilt
#' are found in its own eigenbasis of that space and turned into it. The
#' result is that of [tail_pvalues()], one value per weighting and power
#' ("weighting:power").
#' @noRd
family_tail_pvalues <- function(scores, V, powers, control) {
  placed <- family_basis(scores, V, powers)
  stage <- function(thresholds, n_draws, n_groups) {
    mixture <- family_mixture(placed$members, powers, thresholds, control$defensive)
    tail_draws(placed$basis$factor, powers, mixture, n_draws, placed$observed, n_groups,
               segments = placed$sizes)
  }
  pilot <- stage(placed$observed, control$pilot, 2L)
  final <- stage(pmax(pilot$levels, placed$observed), control$draws, control$se_groups)
  family_estimate(final, names(scores), powers, control)
}

#' What the draws of [family_tail_pvalues()] rest on: the basis of the
#' stacked covariance of the scaled scores, each weighting's turned basis
#' ([turned_basis()]) with its directions, the observed magnitudes
#' (weighting by weighting) and the weightings' score counts.
#' @noRd
family_basis <- function(scores, V, powers) {
  sizes <- lengths(scores)
  rows <- split(seq_len(sum(sizes)), rep(seq_along(sizes), sizes))
  sd <- unlist(lapply(rows, function(i) rep(sqrt(max(diag(V)[i])), length(i))))
  if (!all(sd > 0)) stop_arg("every weighting's scores must have a positive variance")
  u <- unlist(scores, use.names = FALSE) / sd
  basis <- tail_basis(V / tcrossprod(sd))
  z_observed <- drop(crossprod(basis$vectors, u)) / sqrt(basis$values)
  members <- lapply(rows, function(i) {
    member <- turned_basis(basis$factor[i, , drop = FALSE])
    start <- drop(crossprod(member$turn[, member$kept, drop = FALSE], z_observed))
    member$directions <- lapply(powers, tail_directions, basis = member, start = start)
    member
  })
  observed <- unlist(lapply(rows, function(i) base::abs(power_statistics(u[i], powers))),
                     use.names = FALSE)
  list(basis = basis, members = members, observed = observed, sizes = unname(sizes))
}

#' A weighting's rows `factor` of the family's factor in its own
#' eigenbasis: the rotation `turn` (eigenvectors of factor'factor, largest
#' first), the eigenvalues above 1e-10 of the largest (`values`, the first
#' `kept` columns of turn) and the factor turned by them, whose cross
#' product is diagonal as [tail_basis()] makes it.
#' @noRd
turned_basis <- function(factor) {
  e <- eigen(crossprod(factor), symmetric = TRUE)
  kept <- which(e$values > 1e-10 * e$values[1L])
  list(turn = e$vectors, kept = kept, values = e$values[kept],
       factor = factor %*% e$vectors[, kept, drop = FALSE])
}

#' The mixture of a family for thresholds c (one per weighting and power):
#' N(0, I) with share `defensive`, then each weighting's components of
#' [tail_mixture()] in its own basis, turned into the family's: means by
#' its rotation, and a component with variances other than 1 (the power-2
#' tilt) as a centred component turned by that rotation. The rest of the
#' mixture is split evenly over the (weighting, power) pairs with
#' directions.
#' @noRd
family_mixture <- function(members, powers, thresholds, defensive) {
  r <- nrow(members[[1L]]$turn)
  p <- length(powers)
  placed <- vapply(members, function(m) length(placed_powers(m$directions, 0)$powers), 1)
  means <- list(numeric(r))
  sds <- list(rep(1, r))
  shares <- defensive
  rotation_of <- 0
  for (k in seq_along(members)) {
    member <- members[[k]]
    if (placed[k] == 0) next
    own <- tail_mixture(member$values, powers, member$directions,
                        thresholds[(k - 1L) * p + seq_len(p)], 0)
    kept <- member$turn[, member$kept, drop = FALSE]
    curved <- colSums(own$sds != 1) > 0
    padded <- rbind(own$sds, matrix(1, r - length(member$kept), ncol(own$sds)))
    means <- c(means, list(kept %*% own$means))
    sds <- c(sds, list(matrix(ifelse(rep(curved, each = r), padded, 1), r)))
    shares <- c(shares, own$shares * (1 - defensive) * placed[k] / sum(placed))
    rotation_of <- c(rotation_of, ifelse(curved, k, 0))
  }
  positive_shares(list(means = do.call(cbind, means), sds = do.call(cbind, sds), shares = shares,
                       rotations = do.call(cbind, lapply(members, `[[`, "turn")),
                       rotation_of = rotation_of),
                  c("means", "sds", "shares", "rotation_of"))
}

#' Tail p-values of a family's observed scores under the parametric
#' bootstrap of a binary trait: `scores` and `lefts` lists of each
#' weighting's scores and score matrices (null scores `left %*% (y* -
#' mu)`), by importance sampling under `control`. The tilts of each
#' weighting are those of [bootstrap_tail_pvalues()] in its own basis;
#' since a tilt acts on the subjects, every weighting's scores come from
#' the same tilted draw. The result is that of [family_tail_pvalues()].
#' @noRd
bootstrap_family_tail_pvalues <- function(scores, lefts, mu, powers, control) {
  sizes <- lengths(scores)
  members <- lapply(seq_along(scores), function(k) {
    left <- lefts[[k]]
    V <- tcrossprod(left * rep(sqrt(mu * (1 - mu)), each = nrow(left)))
    scale <- max(diag(V))
    if (!(scale > 0)) stop_arg("the bootstrap scores must have a positive variance")
    basis <- tail_basis(V / scale)
    u <- scores[[k]] / sqrt(scale)
    z_observed <- drop(crossprod(basis$vectors, u)) / sqrt(basis$values)
    list(left = left / sqrt(scale), basis = basis,
         observed = base::abs(power_statistics(u, powers)),
         directions = lapply(powers, tilt_directions, basis = basis, start = z_observed))
  })
  left <- do.call(rbind, lapply(members, `[[`, "left"))
  observed <- unlist(lapply(members, `[[`, "observed"))
  p <- length(powers)
  placed <- vapply(members, function(m) length(placed_powers(m$directions, 0)$powers), 1)
  stage <- function(thresholds, n_draws, n_groups) {
    tilts <- list(probabilities = list(mu), linear = list(numeric(sum(sizes))), constants = 0,
                  shares = control$defensive)
    for (k in seq_along(members)) {
      member <- members[[k]]
      if (placed[k] == 0) next
      own <- bootstrap_tilts(member$left, mu, member$basis, powers, member$directions,
                             thresholds[(k - 1L) * p + seq_len(p)], 0)
      # A tilt's log ratio reads the scores of its own weighting only.
      linear <- matrix(0, sum(sizes), ncol(own$linear))
      linear[sum(sizes[seq_len(k - 1L)]) + seq_len(sizes[k]), ] <- own$linear
      tilts$probabilities <- c(tilts$probabilities, list(own$probabilities))
      tilts$linear <- c(tilts$linear, list(linear))
      tilts$constants <- c(tilts$constants, own$constants)
      tilts$shares <- c(tilts$shares,
                        own$shares * (1 - control$defensive) * placed[k] / sum(placed))
    }
    tilts[c("probabilities", "linear")] <- lapply(tilts[c("probabilities", "linear")],
                                                  function(x) do.call(cbind, x))
    tilts <- positive_shares(tilts, c("probabilities", "linear", "constants", "shares"))
    tilted_draws(left, mu, tilts, powers, n_draws, observed * (1 - tie_tolerance), n_groups,
                 segments = sizes)
  }
  pilot <- stage(observed, control$pilot, 2L)
  final <- stage(pmax(pilot$levels, observed), control$draws, control$se_groups)
  family_estimate(final, names(scores), powers, control)
}

#' The estimates of a family's last stage `final`, named "weighting:power".
#' @noRd
family_estimate <- function(final, members, powers, control) {
  labels <- family_labels(members, powers)
  list(p.value = stats::setNames(final$tail, labels),
       se = stats::setNames(final$tail_se, labels),
       p.adaptive = final$adaptive, se.adaptive = final$adaptive_se,
       n_draws = control$pilot + control$draws)
}
