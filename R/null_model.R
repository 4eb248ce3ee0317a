# The null model of the individual-data test: linear or logistic fit,
# residuals, the covariate-adjusted features, the null covariance of the
# scores and its square-root factor.

#' The fitted null model: residuals and, for the covariance of the scores,
#' the weighted design and the scale. A model that leaves nothing to test
#' (no residual variation, or a logistic fit with probabilities 0 or 1) is
#' an error, before anything is drawn.
#' @noRd
null_model <- function(y, X, family) {
  if (family == "gaussian") {
    fit <- stats::lm.fit(X, y)
    if (fit$df.residual < 1L) stop_arg("the null model leaves no residual degrees of freedom")
    # Residuals at rounding level: the scores would be noise. Compared by
    # their largest magnitudes, which cannot overflow as sums of squares do.
    if (max(abs(fit$residuals)) <= 1e-10 * max(abs(y))) {
      stop_arg("y is constant given the covariates: the null model leaves no residual variation")
    }
    sigma2 <- sum(fit$residuals^2) / fit$df.residual
    list(residuals = fit$residuals, weights = rep(1, length(y)), scale = sigma2, X = X)
  } else {
    fit <- logistic_fit(X, y)
    mu <- fit$fitted.values
    list(residuals = y - mu, weights = mu * (1 - mu), scale = 1, X = X)
  }
}

#' The logistic fit of `y` on `X`; perfect separation (fitted probabilities
#' 0 or 1, or no convergence) is an error instead of glm's warnings.
#' @noRd
logistic_fit <- function(X, y) {
  degenerate <- FALSE
  fit <- withCallingHandlers(
    stats::glm.fit(X, y, family = stats::binomial()),
    warning = function(w) {
      if (grepl("fitted probabilities numerically 0 or 1|did not converge", conditionMessage(w))) {
        degenerate <<- TRUE
        invokeRestart("muffleWarning")
      }
    })
  # glm's own threshold for probabilities that are numerically 0 or 1.
  eps <- 10 * .Machine$double.eps
  if (degenerate || !fit$converged || any(fit$fitted.values < eps | fit$fitted.values > 1 - eps)) {
    stop_arg("y is perfectly separated by the covariates (fitted probabilities 0 or 1): ",
             "the logistic null model does not exist")
  }
  fit
}

#' The features adjusted for the covariates in the model's weighted
#' least-squares metric, G - X (X'WX)^- X'W G: their scores against the
#' residuals equal those of G, since X'(y - fit) = 0.
#' @noRd
adjusted_features <- function(G, model) {
  w <- sqrt(model$weights)
  G - qr.fitted(qr(model$X * w), G * w) / w
}

#' Null covariance of the scores t(G) %*% residuals: the features adjusted
#' for the covariates in the model's weighted least-squares metric.
#' @noRd
score_covariance <- function(G, model) {
  w <- sqrt(model$weights)
  adjusted <- qr.resid(qr(model$X * w), G * w)
  model$scale * crossprod(adjusted)
}

#' A matrix F with F %*% t(F) = V, from the eigen decomposition so that a
#' singular V (more features than subjects, collinear features) works.
#' @noRd
sqrt_factor <- function(V) {
  e <- eigen(V, symmetric = TRUE)
  e$vectors * rep(sqrt(pmax(e$values, 0)), each = nrow(V))
}
