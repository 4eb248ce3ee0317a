# The null model of the individual-data test: linear or logistic fit,
# residuals, the null covariance of the scores and its square-root factor.

#' The fitted null model: residuals and, for the covariance of the scores,
#' the weighted design and the scale.
#' @noRd
null_model <- function(y, X, family) {
  if (family == "gaussian") {
    fit <- stats::lm.fit(X, y)
    if (fit$df.residual < 1L) stop_arg("the null model leaves no residual degrees of freedom")
    sigma2 <- sum(fit$residuals^2) / fit$df.residual
    list(residuals = fit$residuals, weights = rep(1, length(y)), scale = sigma2, X = X)
  } else {
    fit <- stats::glm.fit(X, y, family = stats::binomial())
    mu <- fit$fitted.values
    list(residuals = y - mu, weights = mu * (1 - mu), scale = 1, X = X)
  }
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

