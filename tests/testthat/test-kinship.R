# The mixed null models of related subjects (kinship =): the linear model
# recovered without relatedness, variance components against a direct
# REML fit, scores and covariance against the dense formulas, the kinship
# matched by ID and checked, the routes refused, and the level held under
# relatedness where the unrelated model exceeds it.

# A generic of the package called from inside it, where its internal
# methods are found.
tovl_call <- function(f, ...) eval(as.call(list(as.name(f), ...)), asNamespace("Tovl"))

test_that("an identity kinship gives the linear model's results bit for bit", {
  set.seed(301)
  n <- 120
  z <- rnorm(n)
  G <- matrix(rbinom(n * 4, 2, 0.3), n)
  y <- 0.5 * z + rnorm(n)
  for (standardize in c(FALSE, TRUE)) {
    set.seed(302)
    plain <- adaptive_test(y, G, z, method = "simulation", n_null = 300,
                           standardize = standardize)
    set.seed(302)
    mixed <- adaptive_test(y, G, z, n_null = 300, standardize = standardize,
                           kinship = diag(n))
    expect_identical(mixed$settings$method, "simulation")
    expect_identical(mixed[c("scores", "statistic", "p.value", "p.adaptive", "null")],
                     plain[c("scores", "statistic", "p.value", "p.adaptive", "null")])
  }
})

test_that("the REML variance components equal a direct dense REML maximisation", {
  set.seed(303)
  n <- 60
  W <- scale(matrix(rbinom(n * 150, 2, 0.3), n))
  K <- tcrossprod(W) / ncol(W)
  X <- cbind(1, rnorm(n))
  y <- drop(X %*% c(1, 0.5) + crossprod(chol(K + diag(1e-8, n)), rnorm(n)) + rnorm(n))
  # -2 log REML of V = s_g K + s_e I, directly from V and its inverse.
  deviance <- function(theta) {
    V <- exp(theta[1]) * K + exp(theta[2]) * diag(n)
    Vi <- solve(V)
    XVX <- t(X) %*% Vi %*% X
    r <- y - X %*% solve(XVX, t(X) %*% Vi %*% y)
    drop(determinant(V)$modulus + determinant(XVX)$modulus + t(r) %*% Vi %*% r +
           (n - 2) * log(2 * pi))
  }
  # The model takes K to the scale of a relationship matrix, mean diagonal 1.
  model <- tovl_call("null_mixed", y, X, "gaussian", K)
  K <- K / mean(diag(K))
  direct <- optim(c(0, 0), deviance, method = "BFGS", control = list(reltol = 1e-14))
  expect_gt(model$components[["h2"]], 0.05)
  expect_equal(unname(model$components[c("sigma2_g", "sigma2_e")]), exp(direct$par),
               tolerance = 1e-5)
  expect_equal(model$loglik, -direct$value / 2, tolerance = 1e-10)
})

test_that("scores and covariance are G'P y and G'P G of the fitted covariance", {
  set.seed(304)
  families <- nuclear_families(25)
  n <- nrow(families$K)
  X <- cbind(1, rnorm(n))
  G <- family_genotypes(families, c(0.1, 0.3, 0.45))
  y <- drop(X %*% c(0, 1)) + family_effects(families, 0.6) + rnorm(n, sd = sqrt(0.4))
  yb <- rbinom(n, 1, plogis(-1 + X[, 2] + family_effects(families, 2)))
  W <- scale(matrix(rbinom(n * 300, 2, 0.3), n))
  grm <- tcrossprod(W) / ncol(W)
  sparse <- Matrix::Matrix(families$K, sparse = TRUE)
  cases <- list(list("gaussian", families$K), list("gaussian", sparse), list("gaussian", grm),
                list("binomial", sparse), list("binomial", grm))
  taus <- numeric()
  for (case in cases) {
    K <- as.matrix(case[[2]])
    K <- K / mean(diag(K))
    if (case[[1]] == "gaussian") {
      model <- tovl_call("null_mixed", y, X, "gaussian", case[[2]])
      s <- model$components
      V <- s[["sigma2_g"]] * K + s[["sigma2_e"]] * diag(n)
      scale <- s[["sigma2_g"]] + s[["sigma2_e"]]
    } else {
      # The working trait and its covariance at the fitted probabilities.
      model <- tovl_call("null_mixed", yb, X, "binomial", case[[2]])
      mu <- model$mu
      working <- qlogis(mu) + (yb - mu) / (mu * (1 - mu))
      tau <- model$components[["tau"]]
      taus <- c(taus, tau)
      V <- diag(1 / (mu * (1 - mu))) + tau * K
      scale <- 1
    }
    Vi <- solve(V)
    P <- Vi - Vi %*% X %*% solve(t(X) %*% Vi %*% X, t(X) %*% Vi)
    expect_equal(tovl_call("score_covariance", model, G), scale^2 * t(G) %*% P %*% G,
                 tolerance = 1e-8)
    # Adjusted features: the same scores, no covariate left in V's metric.
    adjusted <- tovl_call("adjusted_features", model, G)
    expect_equal(crossprod(adjusted, model$residuals), crossprod(G, model$residuals),
                 tolerance = 1e-10)
    expect_equal(max(abs(t(X) %*% Vi %*% adjusted)), 0, tolerance = 1e-8)
    if (case[[1]] == "gaussian") {
      expect_equal(model$residuals, scale * drop(P %*% y), tolerance = 1e-8)
    } else {
      # The fixed point: residuals P Y = y - mu, and tau where the REML
      # score Y'PKPY - tr(PK) vanishes, or 0 (the logistic model) where it
      # is negative there.
      expect_equal(model$residuals, drop(P %*% working), tolerance = 1e-8)
      expect_equal(model$residuals, yb - mu, tolerance = 1e-4)
      PY <- P %*% working
      score <- drop(t(PY) %*% K %*% PY) - sum(diag(P %*% K))
      if (tau > 0) {
        expect_lt(abs(score), 1e-3 * sum(diag(P %*% K)))
      } else {
        expect_lt(score, 0)
        expect_equal(mu, unname(fitted(glm(yb ~ X[, 2], family = binomial))), tolerance = 1e-6)
      }
    }
  }
  # The families' effects are found; the unrelated relationship's are not.
  expect_true(taus[1] > 0 && taus[2] == 0)
})

test_that("the logistic mixed fit reaches the estimates of plain PQL iterations", {
  set.seed(305)
  families <- nuclear_families(30)
  n <- nrow(families$K)
  X <- cbind(1, rnorm(n))
  W <- scale(matrix(rbinom(n * 300, 2, 0.3), n))
  # One dense block (families within a population) and blocks per family,
  # from no family effect to a strong one.
  mixed <- (tcrossprod(W) / ncol(W) + families$K) / 2
  cases <- list(list(mixed, 0), list(mixed, 1.5), list(families$K, 1), list(families$K, 4))
  for (case in cases) {
    yb <- rbinom(n, 1, plogis(-1 + X[, 2] + family_effects(families, case[[2]])))
    model <- tovl_call("null_mixed", yb, X, "binomial", case[[1]])
    reference <- reference_pql(yb, X, case[[1]])
    # Within the fit's tolerance (relative steps below 1e-5).
    expect_equal(model$components[["tau"]], reference$tau, tolerance = 1e-4)
    expect_equal(model$mu, reference$mu, tolerance = 1e-5)
  }
})

test_that("a kinship refuses permutation and the bootstrap, saying why and what to use", {
  set.seed(306)
  families <- nuclear_families(10)
  n <- nrow(families$K)
  G <- family_genotypes(families, c(0.2, 0.4))
  cases <- list(list(rnorm(n), "gaussian", "permutation"),
                list(rbinom(n, 1, 0.4), "binomial", "permutation"),
                list(rbinom(n, 1, 0.4), "binomial", "bootstrap"))
  for (case in cases) {
    expect_error(adaptive_test(case[[1]], G, family = case[[2]], method = case[[3]],
                               kinship = families$K),
                 paste0("method = \"", case[[3]], "\" is not valid with a kinship: related ",
                        "subjects are not exchangeable.*use method = \"simulation\""))
  }
  # The default route under a kinship is the simulation of its scores.
  fit <- adaptive_test(cases[[2]][[1]], G, family = "binomial", n_null = 20,
                       kinship = families$K)
  expect_identical(fit$settings$method, "simulation")
})

test_that("tail estimation under a kinship is that of the mixed model's U and V", {
  set.seed(309)
  families <- nuclear_families(30)
  n <- nrow(families$K)
  G <- family_genotypes(families, c(0.1, 0.2, 0.3, 0.4))
  y <- 0.3 * G[, 1] + family_effects(families, 0.5) + rnorm(n)
  control <- importance_sampling(pilot = 500, draws = 2000, se_groups = 5)
  set.seed(310)
  mixed <- adaptive_test(y, G, weights = NULL, powers = c(1, 2, Inf), tails = control,
                         kinship = families$K, stopping = "none")
  model <- tovl_call("null_mixed", y, matrix(1, n), "gaussian", families$K)
  set.seed(310)
  summary <- adaptive_test_summary(mixed$scores, tovl_call("score_covariance", model, G),
                                   powers = c(1, 2, Inf), tails = control, stopping = "none")
  expect_false(is.null(mixed$se))
  expect_equal(mixed[c("p.value", "se", "p.adaptive", "se.adaptive")],
               summary[c("p.value", "se", "p.adaptive", "se.adaptive")], tolerance = 1e-10)
})

test_that("the kinship is matched to the subjects by ID, and checked", {
  set.seed(307)
  families <- nuclear_families(12)
  n <- nrow(families$K)
  ids <- sprintf("id%02d", seq_len(n))
  G <- family_genotypes(families, c(0.2, 0.3, 0.4))
  rownames(G) <- ids
  y <- setNames(family_effects(families, 0.5) + rnorm(n), ids)
  K <- families$K
  dimnames(K) <- list(ids, ids)
  shuffled <- sample(n)
  run <- function(kinship, trait = y, genotypes = G) {
    set.seed(308)
    adaptive_test(trait, genotypes, n_null = 200, kinship = kinship)
  }
  direct <- run(K)
  expect_identical(run(K[shuffled, shuffled]), direct)
  expect_identical(run(Matrix::Matrix(K[shuffled, shuffled], sparse = TRUE))$p.value,
                   direct$p.value)
  # Subjects dropped for a missing trait are dropped from the kinship too;
  # without IDs anywhere, the kinship follows the genotypes' order.
  missing <- y
  missing[3] <- NA
  expect_identical(suppressMessages(run(K[shuffled, shuffled], missing))$p.value,
                   suppressMessages(run(K, missing))$p.value)
  expect_identical(run(unname(K), unname(y), unname(G))$p.value, direct$p.value)
  asymmetric <- K
  asymmetric[1, 2] <- 0.3
  indefinite <- K
  indefinite[1, 3] <- indefinite[3, 1] <- 1.5
  errors <- list(
    list(K[-(1:2), -(1:2)],
         sprintf("kinship has no row for 2 of the %d analysed subjects (the first: 'id01')", n)),
    list(unname(K), "kinship has no dimnames but G has subject IDs"),
    list(K[, -1], "kinship must be square"),
    list(asymmetric, "kinship must be symmetric"),
    list(indefinite, "kinship must be positive semi-definite"),
    list(replace(K, 1, NA), "kinship must contain only finite values"),
    list(as.data.frame(K), "kinship must be a numeric subjects x subjects matrix"))
  for (e in errors) expect_error(run(e[[1]]), e[[2]], fixed = TRUE)
  expect_error(run(unname(K)[-1, -1], unname(y), unname(G)),
               sprintf("kinship has %d rows but G has %d subjects", n - 1, n), fixed = TRUE)
})

test_that("the kinship model holds the level under relatedness, the unrelated model does not", {
  # 60 nuclear families, h2 = 0.8, three common variants dropped through
  # the families: the unrelated model takes related subjects' scores as
  # independent and underestimates their variance by about 40%.
  set.seed(305)
  families <- nuclear_families(60)
  n <- nrow(families$K)
  reps <- 200
  runs <- lapply(seq_len(reps), function(r) {
    G <- family_genotypes(families, c(0.2, 0.3, 0.4))
    y <- family_effects(families, 0.8) + rnorm(n, sd = sqrt(0.2))
    lapply(list(unrelated = NULL, kinship = families$K), function(K) {
      test <- adaptive_test(y, G, powers = c(1, 2), n_null = 99, weights = NULL,
                            standardize = TRUE, kinship = K,
                            method = if (is.null(K)) "simulation" else "auto")
      c(z2 = mean(test$scores^2), p = test$p.adaptive)
    })
  })
  z2 <- sapply(c("unrelated", "kinship"), function(m) {
    mean(sapply(runs, function(r) r[[m]][["z2"]]))
  })
  rate <- mean(sapply(runs, function(r) r$kinship[["p"]]) <= 0.05)
  # 600 squared z-scores: a standard error of about 0.06 for the mean.
  expect_gt(z2[["kinship"]], 0.8)
  expect_lt(z2[["kinship"]], 1.2)
  expect_gt(z2[["unrelated"]], 1.4)
  # Three standard errors above 0.05 with 200 data sets.
  expect_lt(rate, 0.1)
})
