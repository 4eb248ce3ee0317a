# The adaptive test over a family of weightings: every weighting's null
# statistics from the same draws, p-values and the joint minimum by the one
# rank rule, own weights as a member, and a common causal variant found by
# default where rare-variant weights alone miss it.

weightings_study <- function(n = 150, binary = FALSE) {
  maf <- c(0.01, 0.02, 0.03, 0.1, 0.3)
  G <- sapply(maf, function(f) rbinom(n, 2, f))
  colnames(G) <- paste0("v", seq_along(maf))
  x <- rnorm(n)
  y <- if (binary) rbinom(n, 1, plogis(-1 + 0.3 * x)) else 0.3 * x + rnorm(n)
  list(G = G, x = x, y = y, family = if (binary) "binomial" else "gaussian")
}

# The rank rule written out: entry i of a column counts the magnitudes of
# the B + 1 values (observed first) at least as large as entry i within
# the relative tolerance, over B + 1.
rank_by_hand <- function(observed, null) {
  values <- rbind(observed, null)
  p <- apply(abs(values), 2L, function(a) {
    vapply(a, function(v) sum(a >= v * (1 - 1e-9)), 0) / length(a)
  })
  minp <- apply(p, 1L, min)
  list(p_value = p[1L, ], p_adaptive = sum(minp <= minp[1L]) / length(minp))
}

test_that("the joint minimum over weightings is the rank rule over the same draws", {
  cases <- list(list(method = "simulation", binary = FALSE),
                list(method = "permutation", binary = FALSE),
                list(method = "bootstrap", binary = TRUE))
  for (case in cases) {
    set.seed(401)
    d <- weightings_study(binary = case$binary)
    run <- function(weights) {
      set.seed(402)
      fit <- adaptive_test(d$y, d$G, d$x, family = d$family, method = case$method,
                           n_null = 200, weights = weights, powers = c(1, 2, Inf))
      list(fit = fit, seed = .Random.seed)
    }
    family <- run(weightings())
    beta <- run("beta")
    equal <- run(NULL)
    # Each weighting's null statistics are those of its own test from the
    # same seed (simulated, the unweighted ones are, and the weighted ones
    # scale the same scores), and the generator ends where one weighting's
    # draws end.
    null <- cbind(beta$fit$null, equal$fit$null)
    observed <- c(beta$fit$statistic, equal$fit$statistic)
    if (case$method == "simulation") null[, 1:3] <- family$fit$null[, 1:3]
    expect_bitwise(unname(family$fit$null), unname(null))
    expect_bitwise(unname(family$fit$statistic), unname(observed))
    expect_identical(family$seed, beta$seed, info = case$method)
    by_hand <- rank_by_hand(observed, null)
    expect_bitwise(unname(family$fit$p.value), unname(by_hand$p_value))
    expect_bitwise(family$fit$p.adaptive, by_hand$p_adaptive)
    expect_identical(names(family$fit$p.value),
                     paste(rep(c("beta", "equal"), each = 3), c("1", "2", "Inf"), sep = ":"))
    smallest <- names(family$fit$p.value)[which.min(family$fit$p.value)]
    expect_identical(paste(if (startsWith(smallest, "beta")) "beta" else "equal",
                           family$fit$smallest$power, sep = ":"), smallest)
  }
})

test_that("simulated weightings pair up as the observed scores do", {
  # The power-1 statistics of two weightings are w'U and 1'U: over the
  # draws their correlation is that of the observed scores' covariance.
  set.seed(403)
  d <- weightings_study()
  fit <- adaptive_test(d$y, d$G, d$x, method = "simulation", n_null = 20000, powers = 1,
                       weights = weightings())
  X <- cbind(1, d$x)
  adjusted <- d$G - X %*% qr.solve(X, d$G)
  residuals <- lm.fit(X, d$y)$residuals
  V <- sum(residuals^2) / (length(d$y) - 2) * crossprod(adjusted)
  f <- colMeans(d$G) / 2
  w <- dbeta(pmin(f, 1 - f), 1, 25)
  rho <- sum(w * V %*% rep(1, ncol(V))) / sqrt(drop(w %*% V %*% w) * sum(V))
  # Four standard errors of a correlation from 20,000 draws.
  expect_lt(abs(cor(fit$null)[1, 2] - rho), 4 * (1 - rho^2) / sqrt(20000))
})

test_that("own weights join the family as a weighting of their own", {
  set.seed(403)
  d <- weightings_study()
  set.seed(404)
  fit <- adaptive_test(d$y, d$G, d$x, n_null = 100, powers = c(1, Inf),
                       weights = weightings("beta", own = rep(1, 5)), keep_null = TRUE)
  set.seed(404)
  both <- adaptive_test(d$y, d$G, d$x, n_null = 100, powers = c(1, Inf), keep_null = TRUE)
  # Own weights of one are the equal weighting, bit for bit.
  expect_bitwise(unname(fit$null), unname(both$null))
  expect_bitwise(unname(fit$p.value), unname(both$p.value))
  expect_identical(names(fit$p.value), c("beta:1", "beta:Inf", "own:1", "own:Inf"))
  expect_identical(as.data.frame(structure(list(set = fit), class = "tovl_scan"))$weights,
                   "beta(1,25)+own")
  cases <- list(
    list(quote(weightings("rare")), "members must name each weighting once"),
    list(quote(weightings(c("beta", "beta"))), "members must name each weighting once"),
    list(quote(weightings(character(0))), "needs at least one member"),
    list(quote(weightings(beta_shape2 = -1)), "beta_shape2 must be one positive finite number"),
    list(quote(weightings(own = c(1, -1))), "weights must be finite and not negative"),
    list(quote(adaptive_test(d$y, d$G, weights = weightings(own = 1:2))),
         "weights must have one entry per feature \\(5\\)"),
    list(quote(adaptive_test(d$y, d$G, d$x, method = "simulation", weights = weightings(),
                             tails = importance_sampling())),
         "estimates the p-values of one weighting"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_message(adaptive_test(d$y, d$G, d$x, n_null = 10, beta_shape2 = 10),
                 "beta_shape1 and beta_shape2 will be removed")
  # Tail estimates of genotypes by default: the Beta weights alone, as before.
  control <- importance_sampling(pilot = 200, draws = 400)
  set.seed(407)
  expect_message(auto <- adaptive_test(d$y, d$G, d$x, method = "simulation", tails = control),
                 "the genotypes get the Beta weights alone")
  set.seed(407)
  expect_bitwise(auto, adaptive_test(d$y, d$G, d$x, method = "simulation", tails = control,
                                     weights = "beta"))
})

test_that("a common causal variant among rare ones is found by default", {
  # 20 rare variants and one common causal one: Beta(1, 25) weights give the
  # common variant a weight near 0.005 against about 20 for the rare ones.
  set.seed(405)
  n <- 1000
  maf <- c(runif(20, 0.002, 0.01), 0.3)
  hits <- replicate(20, {
    G <- sapply(maf, function(f) rbinom(n, 2, f))
    y <- 0.2 * G[, 21] + rnorm(n)
    c(default = adaptive_test(y, G, n_null = 500)$p.adaptive,
      beta = adaptive_test(y, G, n_null = 500, weights = "beta")$p.adaptive) <= 0.05
  })
  expect_gte(mean(hits["default", ]), 0.9)
  expect_lte(mean(hits["beta", ]), 0.3)
})

test_that("routes measured to fail say so at the call and name the route that holds", {
  set.seed(406)
  n <- 1000
  rare <- sapply(c(0.002, 0.004, 0.006, 0.01), function(f) rbinom(n, 2, f))
  rare[1, ] <- 1
  common <- sapply(c(0.2, 0.3, 0.4), function(f) rbinom(n, 2, f))
  x <- rnorm(n)
  skewed <- rchisq(n, 1)
  confounded <- sapply(c(0.1, 0.2, 0.3), function(f) rbinom(n, 2, plogis(qlogis(f) + 1.5 * x)))
  status <- rbinom(n, 1, plogis(-1.5 + 1.5 * x))
  cases <- list(
    list(y = skewed, G = rare, x = x, family = "gaussian", method = "simulation",
         says = "method = \"permutation\" holds its level"),
    list(y = rnorm(n), G = common, x = x, family = "gaussian", method = "simulation",
         says = NULL),
    list(y = status, G = confounded, x = x, family = "binomial", method = "permutation",
         says = "method = \"bootstrap\" holds its level"),
    list(y = status, G = confounded, x = NULL, family = "binomial", method = "permutation",
         says = NULL),
    list(y = status, G = confounded, x = x, family = "binomial", method = "bootstrap",
         says = NULL))
  for (case in cases) {
    run <- function() {
      adaptive_test(case$y, case$G, case$x, family = case$family, method = case$method,
                    n_null = 20)
    }
    if (is.null(case$says)) expect_no_message(run()) else expect_message(run(), case$says)
  }
  # A scan gives one message for its flagged sets, naming the first.
  expect_message(adaptive_test(skewed, list(common = common, rare = rare), x,
                               method = "simulation", n_null = 2000, stopping = "none"),
                 "In 1 of 2 sets (first: rare)", fixed = TRUE)
})
