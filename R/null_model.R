# The null model of the individual-data tests, as an interface: a fitted
# model is an object of class "tovl_null" (and its own class), and the
# tests use it only through the generics below. A new model is one file
# with a constructor and these methods (null_linear.R, null_logistic.R,
# null_mixed.R), and a line of null_kind() below that chooses it.

#' The model of the kind `kind` (from [null_kind()]) fitted to the trait
#' `y` with design `X` and, for a mixed model, the subjects' `kinship`.
#' @noRd
fit_model <- function(kind, y, X, kinship) UseMethod("fit_model")

#' The residuals y - fit of the null model: the scores of features G are
#' t(G) %*% residuals.
#' @noRd
null_residuals <- function(model) UseMethod("null_residuals")

#' The features adjusted for the covariates in the model's metric: their
#' scores against the residuals equal those of G, and their permuted
#' scores carry no dependence of the features on the covariates.
#' @noRd
adjusted_features <- function(model, G) UseMethod("adjusted_features")

#' The null covariance of the scores of features G.
#' @noRd
score_covariance <- function(model, G) UseMethod("score_covariance")

#' The success probabilities from which a parametric bootstrap draws null
#' traits, or NULL when the model has none.
#' @noRd
bootstrap_means <- function(model) UseMethod("bootstrap_means")

#' The model's name in printouts, such as "linear null model".
#' @noRd
model_label <- function(model) UseMethod("model_label")

#' The routes by which the model's null distribution may be drawn, its
#' default first.
#' @noRd
null_routes <- function(model) UseMethod("null_routes")

#' Why the model refuses the route `method`, for the error message.
#' @noRd
route_refusal <- function(model, method) UseMethod("route_refusal")

#' The model's fitted variance components, named (none: an empty vector),
#' with an attribute "note" on their scale where the printout should say
#' it.
#' @noRd
model_components <- function(model) UseMethod("model_components")

#' Default methods: permutation and simulation, no bootstrap, no
#' components.
#' @noRd
bootstrap_means.tovl_null <- function(model) NULL

#' @noRd
null_routes.tovl_null <- function(model) c("permutation", "simulation")

#' @noRd
route_refusal.tovl_null <- function(model, method) {
  paste0("method = \"bootstrap\" draws binary traits from their fitted probabilities: ",
         "it needs family = \"binomial\"")
}

#' @noRd
model_components.tovl_null <- function(model) numeric()

#' The route `method` of a test under `model` (a fitted model or the kind
#' from [null_kind()]): "auto" is the model's default, a route it refuses
#' is an error saying why.
#' @noRd
model_route <- function(model, method) {
  routes <- null_routes(model)
  if (method == "auto") return(routes[1L])
  if (!method %in% routes) stop_arg(route_refusal(model, method))
  method
}

#' An unfitted model of the class that `family` and a kinship (or none)
#' give, so that a test can ask the model's methods about its routes before
#' anything is fitted, and [fit_model()] fits it: the one place that
#' chooses a model from the arguments.
#' @noRd
null_kind <- function(family, kinship) {
  class <- if (!is.null(kinship)) {
    "tovl_null_mixed"
  } else {
    c(gaussian = "tovl_null_linear", binomial = "tovl_null_logistic")[[family]]
  }
  structure(list(family = family), class = c(class, "tovl_null"))
}

#' A fitted model of `class` from its fields: residuals, diagonal weights
#' of the metric, the scale of the score covariance and the design X.
#' @noRd
new_null_model <- function(class, residuals, weights, scale, X, ...) {
  # The decomposition of the weighted design, made once for every set; a
  # model without diagonal weights has methods of its own.
  root <- if (!is.null(weights)) sqrt(weights)
  structure(list(residuals = residuals, weights = weights, scale = scale, X = X,
                 root = root, design = if (!is.null(weights)) qr(X * root), ...),
            class = c(class, "tovl_null"))
}

#' @noRd
null_residuals.tovl_null <- function(model) model$residuals

#' G - X (X'WX)^- X'W G, W the model's diagonal weights: their scores
#' against the residuals equal those of G, since X'(y - fit) = 0.
#' @noRd
adjusted_features.tovl_null <- function(model, G) {
  w <- model$root
  G - qr.fitted(model$design, G * w) / w
}

#' scale * G' W^(1/2) (I - H) W^(1/2) G, H the hat matrix of the weighted
#' design.
#' @noRd
score_covariance.tovl_null <- function(model, G) {
  model$scale * residual_crossprod(model$design, G, model$root)
}

#' crossprod(qr.resid(decomposition, G * weights)), `weights` one per row
#' of G (NULL: none), for the LINPACK `decomposition` of a matrix with
#' nrow(G) rows: in compiled code with the same Fortran and BLAS routines,
#' so with the same bits, unless the "matprod" option asks R for another
#' way of forming products.
#' @noRd
residual_crossprod <- function(decomposition, G, weights = NULL) {
  if (!identical(getOption("matprod", "default"), "default")) {
    return(crossprod(qr.resid(decomposition, if (is.null(weights)) G else G * weights)))
  }
  if (!is.double(G)) storage.mode(G) <- "double"
  .Call("Tovl_residual_crossprod", decomposition$qr, decomposition$qraux, decomposition$rank,
        G, weights, PACKAGE = "Tovl")
}
