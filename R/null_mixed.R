# The mixed null models of related subjects: a quantitative trait by a
# linear mixed model (REML through one eigen decomposition of the
# kinship), a binary one by a logistic mixed model (penalised
# quasi-likelihood, average-information REML). The kinship is taken to the
# scale of a relationship matrix (mean diagonal 1) and split into its
# connected components (families), each a dense block, so that every
# operation is per family. The fitted model keeps a whitening T, with T'T
# the inverse of the trait's covariance up to the scale: a set's
# covariance is that of its whitened features less the covariates, as for
# unrelated subjects.

#' The kinship of the analysed subjects: `kinship` (a base matrix or a
#' Matrix-package one) with rows and columns matched by ID to the subjects
#' of the genotype `input` and subset to those at `rows`, as
#' [align_study()] matches the trait. Without dimnames the kinship must
#' follow the input's order, which is allowed only when neither has IDs.
#' NULL without a kinship.
#' @noRd
kinship_of <- function(kinship, input, rows) {
  if (is.null(kinship)) return(NULL)
  if (!(is.matrix(kinship) && is.numeric(kinship)) && !inherits(kinship, "Matrix")) {
    stop_arg("kinship must be a numeric subjects x subjects matrix (base or of the Matrix package)")
  }
  if (nrow(kinship) != ncol(kinship)) {
    stop_arg("kinship must be square (subjects x subjects), not ", nrow(kinship), " x ",
             ncol(kinship))
  }
  names <- rownames(kinship)
  if (!is.null(colnames(kinship)) && !identical(colnames(kinship), names)) {
    stop_arg("kinship must have the same row and column names (the subject IDs)")
  }
  what <- input$what
  if (is.null(names)) {
    if (!is.null(input$ids)) {
      stop_arg("kinship has no dimnames but ", what, " has subject IDs: give kinship the ",
               "subject IDs as row and column names (they are matched by ID)")
    }
    if (nrow(kinship) != input$n_subjects) {
      stop_arg("kinship has ", nrow(kinship), " rows but ", what, " has ", input$n_subjects,
               " subjects: without dimnames (subject IDs) they must agree")
    }
    at <- rows
  } else {
    if (is.null(input$ids)) {
      stop_arg("kinship is named by subject IDs but ", what, " has none: give ", what,
               " row names (the subject IDs), or unname kinship")
    }
    if (anyDuplicated(names)) {
      stop_arg("kinship names subject '", names[anyDuplicated(names)], "' twice")
    }
    at <- subject_rows(input$ids[rows], names, function(n, total, first) {
      sprintf("kinship has no row for %d of the %d analysed subjects (the first: '%s')", n,
              total, first)
    })
  }
  kinship[at, at, drop = FALSE]
}

#' The mixed null model of `family` for the trait `y`, design `X`
#' (intercept first) and the kinship `K` of the same subjects. Aliased
#' covariates are dropped first, so that X'V^-1 X can be inverted.
#' @noRd
null_mixed <- function(y, X, family, K) {
  K <- relationship_scale(kinship_blocks(K))
  design <- qr(X)
  X <- X[, design$pivot[seq_len(design$rank)], drop = FALSE]
  switch(family,
         gaussian = mixed_linear(y, X, K),
         binomial = mixed_logistic(y, X, K))
}

#' The linear mixed model y = X b + g + e, g ~ N(0, s2 h2 K), e ~ N(0, s2
#' (1 - h2) I), by REML. With K = Q L Q' the covariance is s2 Q D Q', D =
#' diag(1 + h2 (L - 1)), so after rotating y and X by Q' the REML profile
#' of h2 (s2 profiled out) costs O(n p^2) per evaluation. The model's
#' residuals are s2 P y and its scale s2 (the total variance): at h2 = 0,
#' or with K = I, they are the linear model's residuals and residual
#' variance.
#' @noRd
mixed_linear <- function(y, X, K) {
  null_linear(y, X)
  n <- length(y)
  p <- ncol(X)
  eigens <- lapply(K$blocks, function(M) eigen(M, symmetric = TRUE))
  lambda <- numeric(n)
  lambda[unlist(K$index)] <- unlist(lapply(eigens, `[[`, "values"))
  check_semidefinite(min(lambda) >= -kinship_tolerance(K))
  lambda <- pmax(lambda, 0)
  Qt <- with_blocks(K, lapply(eigens, function(e) t(e$vectors)))
  rm(eigens)
  ys <- drop(block_multiply(Qt, y))
  Xs <- block_multiply(Qt, X)
  profile <- function(h2) {
    d <- 1 + h2 * (lambda - 1)
    sw <- 1 / sqrt(d)
    fit <- qr(Xs * sw)
    s <- sum(qr.resid(fit, ys * sw)^2)
    log_det <- 2 * sum(log(abs(diag(fit$qr))))
    list(s = s, sw = sw, fit = fit,
         loglik = -0.5 * ((n - p) * log(2 * pi * s / (n - p)) + sum(log(d)) + log_det + n - p))
  }
  loglik <- function(h2) profile(h2)$loglik
  h2 <- reml_maximum(loglik)
  best <- profile(h2)
  sigma2 <- best$s / (n - p)
  sw <- best$sw
  # T = D^(-1/2) Q', so that T'T = D^-1 and T X is the whitened design.
  whitener <- with_blocks(Qt, Map(function(M, at) M * sw[at], Qt$blocks, Qt$index))
  rm(Qt)
  residuals <- drop(block_multiply(whitener, qr.resid(best$fit, ys * sw), transpose = TRUE))
  new_null_model("tovl_null_mixed", residuals = residuals, weights = NULL, scale = sigma2,
                 X = X, whitener = whitener, qr = best$fit,
                 components = c(h2 = h2, sigma2_g = h2 * sigma2, sigma2_e = (1 - h2) * sigma2),
                 loglik = best$loglik, family = "gaussian", estimation = "REML",
                 families = length(K$index))
}

#' The h2 in [0, 1] that maximises the REML log-likelihood `loglik`: the
#' best of a grid, refined by [stats::optimize()] around it, against the
#' boundary h2 = 0.
#' @noRd
reml_maximum <- function(loglik) {
  # h2 = 1 is left out of the grid: with a singular K its covariance is.
  grid <- seq(0, 0.95, by = 0.05)
  start <- grid[which.max(vapply(grid, loglik, 0))]
  refined <- stats::optimize(loglik, c(max(0, start - 0.05), min(1, start + 0.05)),
                             maximum = TRUE, tol = 1e-10)
  if (loglik(0) >= refined$objective) 0 else refined$maximum
}

#' The logistic mixed model logit(mu) = X b + g, g ~ N(0, tau K), by
#' penalised quasi-likelihood: working trait Y = eta + (y - mu) / W, W =
#' mu (1 - mu), its covariance S = W^-1 + tau K, and tau by
#' average-information REML: Newton steps with the average information
#' from the logistic model (tau = 0, where S is diagonal), held at 0 when
#' the step would make it negative. Where the steps shrink by a steady
#' ratio (the updates of tau and of the working trait alternate, so a
#' strong family effect is approached by halves) the rest of their series
#' is taken at once. Each iteration factors S once, S = R'R, and whitens
#' by T = R'^-1 (T'T = S^-1): O(n^3) for one family of n subjects, O(n k^2)
#' for families of k; the trace of S^-1 K is read from the diagonal of
#' S^-1, as tau K = S - W^-1. The model is that of the iteration whose step
#' fell below the tolerance: its residuals P Y (y - mu at convergence), its
#' whitening T, its scale 1.
#' @noRd
mixed_logistic <- function(y, X, K, tol = 1e-5, max_iterations = 100L) {
  start <- logistic_fit(X, y)
  tolerance <- kinship_tolerance(K)
  check_semidefinite(all(vapply(K$blocks, function(M) {
    !inherits(try(chol(M + diag(tolerance, nrow(M))), silent = TRUE), "try-error")
  }, NA)))
  n <- length(y)
  kinship_diagonal <- numeric(n)
  kinship_diagonal[unlist(K$index)] <- unlist(lapply(K$blocks, diag))
  eta <- start$linear.predictors
  mu <- start$fitted.values
  beta <- start$coefficients
  # From the logistic model, tau = 0, where S is diagonal and an iteration
  # costs no factorisation.
  tau <- 0
  steps <- numeric()
  converged <- FALSE
  for (iteration in seq_len(max_iterations)) {
    w <- mu * (1 - mu)
    working <- eta + (y - mu) / w
    whitener <- with_blocks(K, Map(function(M, at) {
      if (tau == 0) diag(sqrt(w[at]), nrow(M)) else
        whitening_factor(chol(tau * M + diag(1 / w[at], nrow(M))))
    }, K$blocks, K$index))
    solve_S <- function(v) block_multiply(whitener, block_multiply(whitener, v), transpose = TRUE)
    SX <- solve_S(X)
    XSX <- chol2inv(chol(crossprod(X, SX)))
    project <- function(v) solve_S(v) - SX %*% (XSX %*% crossprod(SX, v))
    beta_new <- drop(XSX %*% crossprod(SX, working))
    PY <- drop(solve_S(working) - SX %*% beta_new)
    KPY <- drop(block_multiply(K, PY))
    trace_SK <- if (tau > 0) {
      (n - sum(block_crossprod_diagonal(whitener) / w)) / tau
    } else {
      sum(w * kinship_diagonal)
    }
    trace <- trace_SK - sum(XSX * crossprod(SX, block_multiply(K, SX)))
    score <- sum(PY * KPY) - trace
    PKPY <- drop(project(KPY))
    information <- sum(KPY * PKPY)
    steps <- c(steps, score / information)
    move <- geometric_sum(steps)
    # A jump starts a new series.
    if (move != steps[length(steps)]) steps <- numeric()
    tau_new <- max(0, tau + move)
    # The updates of the working trait and of b taken to the new tau to
    # first order (dP / dtau = -P K P), so that the next score is not a step
    # behind.
    eta_new <- working - (PY - (tau_new - tau) * PKPY) / w
    beta_new <- beta_new - (tau_new - tau) * drop(XSX %*% crossprod(SX, KPY))
    change <- max(abs(beta_new - beta) / (abs(beta_new) + abs(beta) + tol),
                  abs(tau_new - tau) / (abs(tau_new) + abs(tau) + tol))
    converged <- iteration > 1L && 2 * change < tol
    if (converged) break
    beta <- beta_new
    tau <- tau_new
    eta <- eta_new
    mu <- stats::plogis(eta)
  }
  if (!converged) {
    stop_arg("the logistic mixed null model did not converge in ", max_iterations,
             " iterations")
  }
  fit <- qr(block_multiply(whitener, X))
  residuals <- drop(block_multiply(whitener, qr.resid(fit, block_multiply(whitener, working)),
                                   transpose = TRUE))
  new_null_model("tovl_null_mixed", residuals = residuals, weights = NULL, scale = 1, X = X,
                 whitener = whitener, qr = fit, components = c(tau = tau), loglik = NA_real_,
                 mu = mu, iterations = iteration, family = "binomial", estimation = "PQL",
                 families = length(K$index))
}

#' The step to take after the Newton `steps` of tau since the last jump:
#' the last one, or, when the last three shrink by a steady ratio r in
#' (0, 0.95) (within 0.05), the sum of the geometric series they start,
#' last / (1 - r).
#' @noRd
geometric_sum <- function(steps) {
  k <- length(steps)
  last <- steps[k]
  if (k < 3L) return(last)
  ratios <- steps[k - 1:0] / steps[k - 2:1]
  r <- ratios[2L]
  if (all(is.finite(ratios)) && r > 0 && r < 0.95 && abs(ratios[1L] - r) < 0.05) {
    last / (1 - r)
  } else {
    last
  }
}

#' An error unless the kinship passed the check of positive
#' semi-definiteness (`ok`).
#' @noRd
check_semidefinite <- function(ok) {
  if (!ok) {
    stop_arg("kinship must be positive semi-definite: it has an eigenvalue below -1e-8 ",
             "times its largest diagonal entry")
  }
}

#' How far below 0 an eigenvalue of the kinship blocks `K` may lie: 1e-8 of
#' the largest diagonal entry.
#' @noRd
kinship_tolerance <- function(K) {
  1e-8 * max(vapply(K$blocks, function(M) max(diag(M)), 0))
}

#' The kinship `K` as block-diagonal matrix: its connected components
#' (subjects linked by non-zero kinship, such as families), each a dense
#' block, after the checks (finite, symmetric to 1e-8 of its largest
#' entry, a positive diagonal) and made exactly symmetric. A dense matrix
#' that is mostly non-zero is one block.
#' @noRd
kinship_blocks <- function(K) {
  n <- nrow(K)
  if (inherits(K, "sparseMatrix")) {
    if (!requireNamespace("Matrix", quietly = TRUE)) {
      stop_arg("a sparse kinship needs the Matrix package")
    }
    K <- methods::as(methods::as(methods::as(K, "CsparseMatrix"), "generalMatrix"),
                     "TsparseMatrix")
    entries <- list(i = K@i + 1L, j = K@j + 1L, x = as.double(K@x))
  } else {
    K <- unname(as.matrix(K))
    storage.mode(K) <- "double"
    entries <- NULL
    if (all(is.finite(K)) && sum(K != 0) <= n * n / 2) {
      at <- which(K != 0, arr.ind = TRUE)
      entries <- list(i = at[, 1L], j = at[, 2L], x = K[at])
    }
  }
  if (!all(is.finite(if (is.null(entries)) K else entries$x))) {
    stop_arg("kinship must contain only finite values")
  }
  K <- if (is.null(entries)) new_blocks(list(seq_len(n)), list(K)) else
    blocks_of(entries, n)
  largest <- max(vapply(K$blocks, function(M) max(abs(M)), 0))
  asymmetry <- max(vapply(K$blocks, function(M) max(abs(M - t(M))), 0))
  if (asymmetry > 1e-8 * largest) {
    stop_arg("kinship must be symmetric: entries differ from their transposes by up to ",
             signif(asymmetry, 3))
  }
  if (largest == 0 || any(vapply(K$blocks, function(M) any(diag(M) < 0), NA))) {
    stop_arg("kinship must have a non-negative diagonal with a positive entry")
  }
  with_blocks(K, lapply(K$blocks, function(M) (M + t(M)) / 2))
}

#' The kinship blocks `K` divided by the mean of their diagonal: kinship
#' coefficients (diagonal 1/2) and relationship matrices (diagonal 1) fit
#' one model, whose scores and variance components do not depend on the
#' scale, and K, 2K and K/2 give the same bits.
#' @noRd
relationship_scale <- function(K) {
  diagonal <- sum(vapply(K$blocks, function(M) sum(diag(M)), 0))
  n <- sum(lengths(K$index))
  with_blocks(K, lapply(K$blocks, function(M) M / (diagonal / n)))
}

#' The block-diagonal matrix of the non-zero `entries` (i, j, x) of an n x
#' n symmetric matrix: the components of the graph of its entries, found
#' by passing each subject the smallest label among its neighbours until
#' none changes.
#' @noRd
blocks_of <- function(entries, n) {
  keep <- entries$x != 0
  from <- c(entries$i[keep], entries$j[keep])
  to <- c(entries$j[keep], entries$i[keep])
  label <- seq_len(n)
  repeat {
    candidate <- label[to]
    o <- order(candidate, decreasing = TRUE)
    next_label <- label
    # Repeated targets keep the last, smallest, candidate.
    next_label[from[o]] <- pmin(label[from[o]], candidate[o])
    next_label <- next_label[next_label]
    if (identical(next_label, label)) break
    label <- next_label
  }
  block <- match(label, unique(sort(label)))
  index <- split(seq_len(n), block)
  size <- lengths(index)
  offset <- c(0, cumsum(as.double(size)^2))[seq_along(size)]
  position <- integer(n)
  position[unlist(index)] <- unlist(lapply(size, seq_len))
  values <- numeric(sum(as.double(size)^2))
  b <- block[entries$i]
  values[offset[b] + position[entries$i] + (position[entries$j] - 1) * size[b]] <- entries$x
  blocks <- Map(function(at, k) matrix(values[at + seq_len(k * k)], k, k), offset, size)
  new_blocks(unname(index), unname(blocks))
}

#' A block-diagonal n x n matrix: `blocks[[b]]` on the rows and columns
#' `index[[b]]`, the index sets partitioning 1..n in increasing order.
#' Several blocks are multiplied as their entries (i, j, x); one block is
#' a dense matrix.
#' @noRd
new_blocks <- function(index, blocks) {
  pattern <- if (length(index) > 1L) {
    list(i = unlist(lapply(index, function(at) rep(at, times = length(at)))),
         j = unlist(lapply(index, function(at) rep(at, each = length(at)))))
  }
  with_blocks(list(index = index, pattern = pattern), blocks)
}

#' A block-diagonal matrix of the layout of `B` with other `blocks`.
#' @noRd
with_blocks <- function(B, blocks) {
  structure(list(index = B$index, pattern = B$pattern, blocks = blocks,
                 x = if (!is.null(B$pattern)) unlist(blocks, use.names = FALSE)),
            class = "tovl_blocks")
}

#' B %*% v, or t(B) %*% v with `transpose`, for a vector or matrix v.
#' @noRd
block_multiply <- function(B, v, transpose = FALSE) {
  v <- as.matrix(v)
  if (is.null(B$pattern)) {
    M <- B$blocks[[1L]]
    return(if (transpose) crossprod(M, v) else M %*% v)
  }
  rows <- if (transpose) B$pattern$j else B$pattern$i
  columns <- if (transpose) B$pattern$i else B$pattern$j
  unname(rowsum(B$x * v[columns, , drop = FALSE], rows, reorder = TRUE))
}

#' The sum of the entrywise products of two block-diagonal matrices of one
#' layout: the trace of A B for symmetric B.
#' @noRd
block_dot <- function(A, B) {
  if (is.null(A$pattern)) return(sum(A$blocks[[1L]] * B$blocks[[1L]]))
  sum(A$x * B$x)
}

#' The diagonal of t(B) %*% B for a block-diagonal B: the column sums of
#' its blocks' squares, in subject order.
#' @noRd
block_crossprod_diagonal <- function(B) {
  d <- numeric(sum(lengths(B$index)))
  d[unlist(B$index)] <- unlist(lapply(B$blocks, function(M) colSums(M^2)))
  d
}

#' T G: the features whitened by the model's covariance.
#' @noRd
whiten <- function(model, G) block_multiply(model$whitener, G)

#' scale * G' P G with P = T'(I - H)T, H the hat matrix of the whitened
#' design T X: the covariance of the scores against the model's residuals.
#' @noRd
score_covariance.tovl_null_mixed <- function(model, G) {
  model$scale * residual_crossprod(model$qr, whiten(model, G))
}

#' G - X (X'V^-1 X)^-1 X'V^-1 G: their scores against the residuals equal
#' those of G, as X'P = 0.
#' @noRd
adjusted_features.tovl_null_mixed <- function(model, G) {
  G - model$X %*% qr.coef(model$qr, whiten(model, G))
}

#' Related subjects are not exchangeable: only the normal null of the mixed
#' model's scores is valid.
#' @noRd
null_routes.tovl_null_mixed <- function(model) "simulation"

#' @noRd
route_refusal.tovl_null_mixed <- function(model, method) {
  paste0("method = \"", method, "\" is not valid with a kinship: related subjects are not ",
         "exchangeable: permuting residuals (or drawing each trait independently, as the ",
         "bootstrap does) ignores their kinship and makes the test anti-conservative; use ",
         "method = \"simulation\" (the default with a kinship), whose normal null is that of ",
         "the mixed model's scores")
}

#' @noRd
model_label.tovl_null_mixed <- function(model) {
  paste(c(gaussian = "linear", binomial = "logistic")[[model$family]], "mixed null model")
}

#' The variance components: h2, sigma2_g and sigma2_e of the linear mixed
#' model; tau of the logistic one, with h2 = tau / (tau + pi^2 / 3) on the
#' liability scale of the logit.
#' @noRd
model_components.tovl_null_mixed <- function(model) {
  if (model$family == "gaussian") return(model$components)
  tau <- model$components[["tau"]]
  structure(c(tau = tau, h2 = tau / (tau + pi^2 / 3)), note = "liability scale of the logit")
}

#' @noRd
fit_model.tovl_null_mixed <- function(kind, y, X, kinship) null_mixed(y, X, kind$family, kinship)
