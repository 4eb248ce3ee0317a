# Early stopping of the null draws: rounds that continue one stream, a null
# set stopping first and a planted one going on to the last, p-values equal
# to a direct computation from the same draws, and valid under the null.

test_that("the rounds of a set continue one stream", {
  set.seed(51)
  y <- rnorm(25)
  g <- matrix(rbinom(75, 2, 0.4), 25, 3)
  model <- Tovl:::fit_null_model(y, matrix(1, 25, 1), "gaussian")
  coding <- Tovl:::new_coding(genotypes = TRUE, minor_allele = TRUE, maf = c(0, 0.5), mac = 1,
                              call_rate = 0, missing = "mean")
  for (method in c("permutation", "simulation")) {
    settings <- Tovl:::new_settings("individual data", method, 38, c(1, 2, Inf),
                                    family = "gaussian")
    set <- Tovl:::individual_problem(g, model, settings, coding)
    set.seed(52)
    in_rounds <- rbind(set$draw(7), set$draw(30), set$draw(1))
    set.seed(52)
    expect_bitwise(in_rounds, set$draw(38))
  }
})

test_that("a null set stops in the first round, a planted one goes on to the last", {
  set.seed(53)
  n <- 80
  G <- matrix(rbinom(n * 6, 2, 0.3), n, 6)
  y <- rnorm(n) + 1.5 * G[, 4]
  sets <- list(null = 1:3, planted = 4:6)
  rule <- early_stopping(hits = 5, first_round = 40, growth = 4)
  set.seed(54)
  scan <- adaptive_test(y, G, n_null = 1000, sets = sets, stopping = rule, keep_null = TRUE)
  expect_identical(as.data.frame(scan)$n_null, c(40, 1000))
  for (i in seq_along(sets)) {
    fit <- scan[[i]]
    used <- fit$settings$n_null
    expect_identical(nrow(fit$null), used)
    # The rule's p-values: pairwise counts among the observed and null rows.
    a <- abs(rbind(fit$statistic, fit$null))
    p <- apply(a, 2, function(v) vapply(v, function(x) sum(v >= x), 0) / (used + 1))
    minp <- apply(p, 1, min)
    expect_identical(unname(fit$p.value), unname(p[1, ]))
    expect_identical(fit$p.adaptive, sum(minp <= minp[1]) / (used + 1))
    # The same set tested alone on its stream with that many draws.
    kind <- RNGkind()
    assign(".Random.seed", set_stream(54, i), envir = globalenv())
    alone <- adaptive_test(y, G[, sets[[i]]], n_null = used)
    RNGkind(kind[1], kind[2], kind[3])
    alone$n_imputed <- 0L
    expect_bitwise(fit, alone)
  }
  set.seed(55)
  single <- adaptive_test(y, G[, 1:3], n_null = 1000, stopping = rule)
  expect_identical(single$settings$n_null, 40L)
  expect_identical(nrow(adaptive_test(y, G[, 1:3], n_null = 100)$null), 100L)
  expect_error(adaptive_test(y, G, stopping = "soon"), "stopping must be \"auto\", \"none\"",
               fixed = TRUE)
})

test_that("early-stopped adaptive p-values stay valid under no association", {
  set.seed(56)
  n <- 30
  G <- matrix(rbinom(n * 400, 2, 0.3), n, 400)
  rule <- early_stopping(hits = 3, first_round = 19, growth = 5)
  scan <- adaptive_test(rnorm(n), G, powers = c(1, 2, Inf), method = "simulation",
                        n_null = 475, sets = split(1:400, rep(1:200, each = 2)), stopping = rule)
  table <- as.data.frame(scan)
  expect_true(any(table$n_null == 19) && any(table$n_null > 19))
  # Levels below, at and above the smallest p-value of an early stop, 4/20.
  for (u in c(0.05, 0.2, 0.5)) {
    bound <- qbinom(0.9995, nrow(table), u)
    expect_lte(sum(table$p_adaptive <= u), bound)
  }
})
