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
    # The first weighting's null statistics are those of its own test from
    # the same seed, and the generator ends where its draws end; the other
    # weighting's come from the same draws' scores, times its weights over
    # the first's (the routines are checked against R in test-resampling.R
    # and below), so they match its own test's within rounding.
    expect_bitwise(unname(family$fit$null[, 1:3]), unname(beta$fit$null))
    if (case$method != "simulation") {
      expect_equal(unname(family$fit$null[, 4:6]), unname(equal$fit$null), tolerance = 1e-12)
    }
    observed <- c(beta$fit$statistic, equal$fit$statistic)
    expect_bitwise(unname(family$fit$statistic), unname(observed))
    expect_identical(family$seed, beta$seed, info = case$method)
    by_hand <- rank_by_hand(observed, family$fit$null)
    expect_bitwise(unname(family$fit$p.value), unname(by_hand$p_value))
    expect_bitwise(family$fit$p.adaptive, by_hand$p_adaptive)
    expect_identical(names(family$fit$p.value),
                     paste(rep(c("beta", "equal"), each = 3), c("1", "2", "Inf"), sep = ":"))
    smallest <- names(family$fit$p.value)[which.min(family$fit$p.value)]
    expect_identical(paste(if (startsWith(smallest, "beta")) "beta" else "equal",
                           family$fit$smallest$power, sep = ":"), smallest)
  }
})

test_that("a simulated family scores every weighting from one draw of scores", {
  tovl <- asNamespace("Tovl")
  # The routine against an R computation from the same seed: the first
  # weighting's scores U = factor Z as simulate_null forms them, each
  # weighting's scale times U.
  factor <- t(chol(0.4 + diag(0.6, 6)))
  scales <- cbind(1, c(2, 0.5, 1, 3, 0.25, 1))
  powers <- c(1, 2, 3, Inf)
  reference <- function() {
    t(vapply(seq_len(30), function(i) {
      u <- drop(seq_product(factor, matrix(ref_normal_fill(6))))
      unlist(lapply(1:2, function(w) {
        vapply(c(1, 2, 3, 0), function(g) ref_statistic(scales[, w] * u, g), 0)
      }))
    }, numeric(8)))
  }
  got <- expect_same_from_seed(function() tovl$simulate_family_null(factor, scales, powers, 30L),
                               reference)
  set.seed(42)
  expect_bitwise(got[, 1:4], unname(simulate_null(factor, powers, 30L)))
  # The weightings' null scores are the weighted scores, jointly: the
  # correlation of the two burdens is that of w'U and 1'U, which drawing
  # each weighting from its own factor of its covariance loses.
  set.seed(408)
  d <- weightings_study(n = 400)
  fit <- adaptive_test(d$y, d$G, d$x, method = "simulation", n_null = 20000, powers = 1,
                       stopping = "none")
  g <- d$G
  w <- dbeta(pmin(colMeans(g) / 2, 1 - colMeans(g) / 2), 1, 25)
  X <- cbind(1, d$x)
  V <- crossprod(g - X %*% solve(crossprod(X), crossprod(X, g)))
  expected <- drop(w %*% V %*% rep(1, 5)) / sqrt(drop(w %*% V %*% w) * sum(V))
  expect_lt(abs(cor(fit$null)[1, 2] - expected), 0.02)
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
         "weights must have one entry per feature \\(5\\)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
  expect_message(adaptive_test(d$y, d$G, d$x, n_null = 10, beta_shape2 = 10),
                 "beta_shape1 and beta_shape2 will be removed")
  # Tail estimates run over the family as counts do.
  set.seed(407)
  estimated <- adaptive_test(d$y, d$G, d$x, method = "simulation", stopping = "none",
                             tails = importance_sampling(pilot = 200, draws = 400))
  expect_identical(names(estimated$se), names(estimated$p.value))
  expect_length(estimated$p.value, 18)
  expect_true(is.finite(estimated$se.adaptive))
})

test_that("a default single test resolves p near 1e-7 under the family, both routes", {
  # One variant: every weighting's every statistic grows with |U|, so the
  # adaptive p-value is the exact tail of U, normal by simulation and a
  # sum of two binomials (carriers and the rest) by the bootstrap.
  set.seed(409)
  n <- 1000
  g <- rbinom(n, 2, 0.3)
  x <- rnorm(n)
  y <- 0.5 * x + 0.21 * g + rnorm(n)
  X <- cbind(1, x)
  r <- y - X %*% solve(crossprod(X), crossprod(X, y))
  adjusted <- g - X %*% solve(crossprod(X), crossprod(X, g))
  z <- sum(g * r) / sqrt(sum(r^2) / (n - 2) * sum(adjusted^2))
  simulated <- list(fit = adaptive_test(y, cbind(v1 = g), x, method = "simulation"),
                    exact = 2 * pnorm(-abs(z)))
  carriers <- sample(n, 40)
  g <- replace(numeric(n), carriers, 1)
  status <- rbinom(n, 1, 0.2)
  status[carriers] <- rep(c(1, 0), c(24, 16))
  mu <- mean(status)
  a <- 1 - mean(g)
  b <- mean(g)
  # U* = a S_c - b S_n + c0 with S_c, S_n the cases among carriers and others.
  t <- abs(sum((g - b) * (status - mu))) * (1 - 1e-9)
  c0 <- b * (n - 40) * mu - a * 40 * mu
  s_c <- 0:40
  beyond <- stats::pbinom(floor((a * s_c + c0 - t) / b), n - 40, mu) +
    stats::pbinom(ceiling((a * s_c + c0 + t) / b) - 1, n - 40, mu, lower.tail = FALSE)
  bootstrap <- list(fit = adaptive_test(status, cbind(v1 = g), family = "binomial",
                                        method = "bootstrap"),
                    exact = sum(stats::dbinom(s_c, 40, mu) * pmin(1, beyond)))
  for (case in list(simulated, bootstrap)) {
    expect_gt(case$exact, 1e-8)
    expect_lt(case$exact, 1e-6)
    expect_identical(case$fit$settings$counting, asNamespace("Tovl")$tail_rule)
    expect_length(case$fit$p.value, 18)
    expect_lt(abs(case$fit$p.adaptive - case$exact), 3 * case$fit$se.adaptive)
  }
})

test_that("family tail estimates agree with an independent count of the weighted scores", {
  # Eight variants, rare and common, a common causal one: the estimate
  # against 4e5 draws of the weighted scores counted in R by the rank rule.
  set.seed(410)
  n <- 1000
  maf <- c(0.005, 0.01, 0.02, 0.03, 0.05, 0.1, 0.2, 0.3)
  G <- sapply(maf, function(f) rbinom(n, 2, f))
  x <- rnorm(n)
  y <- 0.3 * x + 0.25 * G[, 1] + 0.16 * G[, 8] + rnorm(n)
  fit <- adaptive_test(y, G, x, method = "simulation")
  X <- cbind(1, x)
  r <- y - X %*% solve(crossprod(X), crossprod(X, y))
  V <- sum(r^2) / (n - 2) * crossprod(G - X %*% solve(crossprod(X), crossprod(X, G)))
  u <- drop(crossprod(G, r))
  f <- colMeans(G) / 2
  w <- dbeta(pmin(f, 1 - f), 1, 25)
  statistics <- function(U) {
    sapply(c(1:8, Inf), function(g) {
      if (is.infinite(g)) apply(abs(U), 1, max) else abs(rowSums(U^g))
    })
  }
  B <- 4e5
  U <- matrix(rnorm(B * 8), B) %*% chol(V)
  all <- rbind(c(statistics(rbind(u * w)), statistics(rbind(u))),
               cbind(statistics(U * rep(w, each = B)), statistics(U)))
  p <- apply(all, 2, function(a) rank(-a, ties.method = "max") / length(a))
  minp <- apply(p, 1, min)
  counted <- mean(minp <= minp[1])
  expect_gt(counted, 2e-4)
  expect_lt(counted, 5e-3)
  expect_lt(abs(fit$p.adaptive - counted), 3 * sqrt(fit$se.adaptive^2 + counted / B))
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
  # Skewness 1, on scores of two carriers (skewness about 0.7) and of at
  # least 15 (about 0.25).
  gamma <- rgamma(n, 4)
  two_carriers <- cbind(c(1, 1, rep(0, n - 2)), common)
  fifteen_carriers <- cbind(c(rep(1, 15), rep(0, n - 15)), common)
  confounded <- sapply(c(0.1, 0.2, 0.3), function(f) rbinom(n, 2, plogis(qlogis(f) + 1.5 * x)))
  status <- rbinom(n, 1, plogis(-1.5 + 1.5 * x))
  # A weaker confounder: permutation variances about 7.6% off the model's.
  mild <- sapply(c(0.1, 0.2, 0.3), function(f) rbinom(n, 2, plogis(qlogis(f) + 0.45 * x)))
  mild_status <- rbinom(n, 1, plogis(-1.5 + 0.45 * x))
  cases <- list(
    list(y = skewed, G = rare, x = x, family = "gaussian", method = "simulation",
         says = "method = \"permutation\" holds its level"),
    list(y = rnorm(n), G = common, x = x, family = "gaussian", method = "simulation",
         says = NULL),
    list(y = gamma, G = two_carriers, x = x, family = "gaussian", method = "simulation",
         says = "method = \"permutation\" holds its level"),
    list(y = gamma, G = fifteen_carriers, x = x, family = "gaussian", method = "simulation",
         says = NULL),
    list(y = status, G = confounded, x = x, family = "binomial", method = "permutation",
         says = "method = \"bootstrap\" holds its level"),
    list(y = status, G = confounded, x = NULL, family = "binomial", method = "permutation",
         says = NULL),
    list(y = mild_status, G = mild, x = x, family = "binomial", method = "permutation",
         says = "method = \"bootstrap\" holds its level"),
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
