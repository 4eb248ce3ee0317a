# The linear null model of a quantitative trait: least squares on the
# covariates, residual variance as the scale of the scores' covariance.

#' The linear fit of `y` on `X`; an error when it leaves no residual
#' variation.
#' @noRd
null_linear <- function(y, X) {
  fit <- stats::lm.fit(X, y)
  if (fit$df.residual < 1L) stop_arg("the null model leaves no residual degrees of freedom")
  # Residuals at rounding level: the scores would be noise. Compared by
  # their largest magnitudes, which cannot overflow as sums of squares do.
  if (max(abs(fit$residuals)) <= 1e-10 * max(abs(y))) {
    stop_arg("y is constant given the covariates: the null model leaves no residual variation")
  }
  sigma2 <- sum(fit$residuals^2) / fit$df.residual
  new_null_model("tovl_null_linear", residuals = fit$residuals, weights = rep(1, length(y)),
                 scale = sigma2, X = X, components = c(sigma2 = sigma2))
}

#' @noRd
model_label.tovl_null_linear <- function(model) "linear null model"

#' @noRd
model_components.tovl_null_linear <- function(model) model$components

#' @noRd
fit_model.tovl_null_linear <- function(kind, y, X, kinship) null_linear(y, X)
