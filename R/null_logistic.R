# The logistic null model of a binary trait: the fitted probabilities give
# the residuals, the weights mu (1 - mu) of the score covariance, and the
# success probabilities of the parametric bootstrap.

#' The logistic fit of `y` (0/1) on `X`.
#' @noRd
null_logistic <- function(y, X) {
  fit <- logistic_fit(X, y)
  mu <- fit$fitted.values
  new_null_model("tovl_null_logistic", residuals = y - mu, weights = mu * (1 - mu), scale = 1,
                 X = X, mu = mu)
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

#' @noRd
bootstrap_means.tovl_null_logistic <- function(model) model$mu

#' The bootstrap, whose draws keep each subject's variance, is the default.
#' @noRd
null_routes.tovl_null_logistic <- function(model) c("bootstrap", "permutation", "simulation")

#' @noRd
model_label.tovl_null_logistic <- function(model) "logistic null model"

#' @noRd
fit_model.tovl_null_logistic <- function(kind, y, X, kinship) null_logistic(y, X)
