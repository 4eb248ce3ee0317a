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
  expect_identical(as.data.frame(scan)$n_null, c(40L, 1000L))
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
    # The same set tested alone with that many draws on the stream of its
    # share group (both sets), which the permutations come from.
    kind <- RNGkind()
    assign(".Random.seed", set_stream(54, 1), envir = globalenv())
    alone <- adaptive_test(y, G[, sets[[i]]], n_null = used)
    RNGkind(kind[1], kind[2], kind[3])
    alone$n_imputed <- 0L
    alone$settings$stopping <- rule
    expect_bitwise(fit, alone)
  }
  set.seed(56)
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

test_that("a set that passed a check is credited with it, and null scans are calibrated there", {
  # At the levels a_r = hits / (N_r + 1) of the checks a null scan rejects
  # at the level itself; counting the draws used alone rejects too few.
  set.seed(57)
  V <- 0.5 + diag(0.5, 3)
  n_sets <- 4000
  U <- lapply(seq_len(n_sets), function(i) drop(rnorm(3) %*% chol(V)))
  rule <- early_stopping(hits = 3, first_round = 39, growth = 5)
  scan <- suppressWarnings(adaptive_test_summary(U, V, powers = c(1, 2, Inf), n_null = 975,
                                                 stopping = rule, tails = "none",
                                                 keep_null = TRUE))
  table <- as.data.frame(scan)
  expect_identical(sort(unique(table$n_null)), c(39L, 195L, 975L))
  # The reported p-value from the draws: the counted one, at most
  # hits / (N + 1) for the total N of the round before.
  counted <- vapply(scan, function(fit) {
    a <- abs(rbind(fit$statistic, fit$null))
    n <- nrow(a)
    p <- apply(a, 2, function(v) vapply(v, function(x) sum(v >= x), 0) / n)
    minp <- apply(p, 1, min)
    sum(minp <= minp[1]) / n
  }, 0)
  # Each set stopped at the first check where 3 draws ranked at least as
  # extreme, ties in the smallest p-value broken by the next smallest.
  untied <- function(a) {
    n <- nrow(a)
    p <- apply(a, 2, function(v) vapply(v, function(x) sum(v >= x), 0) / n)
    s <- t(apply(p, 1, sort))
    sum(apply(s[-1, , drop = FALSE], 1, function(q) {
      d <- which(q != s[1, ])
      length(d) == 0 || q[d[1]] < s[1, d[1]]
    }))
  }
  # The total of the last check each set passed (0: none).
  passed <- vapply(scan, function(fit) {
    a <- abs(rbind(fit$statistic, fit$null))
    last <- 0
    for (total in c(39, 195, 975)) {
      if (total > fit$settings$n_null) break
      if (untied(a[seq_len(total + 1), ]) >= 3) return(c(used = total, passed = last))
      last <- total
    }
    c(used = last, passed = last)
  }, c(used = 0, passed = 0))
  expect_identical(table$n_null, as.integer(passed["used", ]))
  before <- unname(3 / (passed["passed", ] + 1))
  before[passed["passed", ] == 0] <- Inf
  expect_identical(table$p_adaptive, unname(pmin(counted, before)))
  bounded <- counted > before
  rules <- vapply(scan[bounded], function(fit) fit$settings$counting, "")
  expect_true(all(grepl("at most hits", rules)))
  for (u in c(3 / 40, 3 / 196)) {
    bounds <- qbinom(c(0.0005, 0.9995), n_sets, u)
    rejected <- sum(table$p_adaptive <= u)
    expect_gte(rejected, bounds[1])
    expect_lte(rejected, bounds[2])
  }
  expect_lt(sum(counted <= 3 / 40), qbinom(0.0005, n_sets, 3 / 40))
})

test_that("the count a check decides by breaks ties in the smallest p-value", {
  # Rows of continuous statistics whose smallest p-values tie often (nine
  # powers of five scores): each row in turn as the observed one, exactly
  # `hits` rows have fewer than `hits` rows ranking at least as extreme, so
  # a check passes with probability hits / (B + 1); counting the ties
  # passes fewer.
  set.seed(58)
  powers <- c(1:8, Inf)
  a <- simulate_null(chol(0.3 + diag(0.7, 5)), powers, 400)
  counts <- vapply(seq_len(nrow(a)), function(i) {
    ranked <- Tovl:::rank_pvalues(a[i, ], a[-i, ])
    c(untied = Tovl:::untied_as_extreme(a[i, ], ranked$p_value, a[-i, ], ranked$minp[-1]),
      tied = sum(ranked$minp[-1] <= ranked$minp[1]))
  }, c(untied = 0, tied = 0))
  passing <- function(count) vapply(1:40, function(hits) sum(count < hits), 0L)
  expect_identical(passing(counts["untied", ]), 1:40)
  expect_lt(sum(passing(counts["tied", ])), sum(1:40))
  expect_true(all(counts["untied", ] <= counts["tied", ]))
})

test_that("an estimated set keeps the credit of the check it passed", {
  # Null sets that pass the check of 100 draws with fewer than 20 as
  # extreme are estimated; an estimate above 20 / 101 reports that bound.
  set.seed(59)
  V <- 0.3 + diag(0.7, 3)
  U <- lapply(seq_len(300), function(i) drop(rnorm(3) %*% chol(V)))
  rule <- early_stopping(hits = 20, first_round = 100, growth = 4)
  tails <- importance_sampling(pilot = 200, draws = 400, switch_after = 100)
  scan <- suppressWarnings(adaptive_test_summary(U, V, powers = c(1, 2, Inf), n_null = 1600,
                                                 stopping = rule, tails = tails))
  estimated <- Filter(function(fit) !is.null(fit$se.adaptive), scan)
  p <- vapply(estimated, `[[`, 0, "p.adaptive")
  credited <- vapply(estimated, function(fit) grepl("check of N draws", fit$settings$counting), NA)
  expect_true(all(p <= 20 / 101))
  expect_true(any(credited) && any(!credited))
  expect_identical(unname(p[credited]), rep(20 / 101, sum(credited)))
})

test_that("a default test goes deep: estimated where it is still going at its last round", {
  # max |Z| of independent scores, whose p-value is exact.
  exact <- function(z) 1 - (1 - 2 * pnorm(-z))^4
  set.seed(58)
  single <- adaptive_test_summary(c(5.57, 0.3, -0.8, 1.1), diag(4), powers = Inf)
  # In a scan of six sets the default depth ends at the switch to
  # estimation: the planted set is estimated, not left at 1 / 10,001.
  sets <- c(list(planted = c(6, 0.3, -0.8, 1.1)), lapply(1:5, function(i) rnorm(4)))
  scan <- adaptive_test_summary(sets, diag(4), powers = Inf)
  for (case in list(list(single, 5.57), list(scan$planted, 6))) {
    fit <- case[[1]]
    expect_identical(fit$settings$n_null, 10000L)
    expect_match(fit$settings$counting, "importance sampling estimate")
    expect_lt(abs(fit$p.adaptive - exact(case[[2]])), 3 * fit$se.adaptive)
    expect_lt(fit$se.adaptive, 0.05 * fit$p.adaptive)
  }
  expect_lt(single$p.adaptive, 2e-7)
  expect_identical(as.data.frame(scan)$estimated, c(TRUE, rep(FALSE, 5)))
  # The bootstrap route by default, a binary trait: a single test deepens.
  set.seed(59)
  n <- 300
  G <- matrix(rbinom(n * 4, 2, 0.3), n)
  y <- rbinom(n, 1, plogis(-1 + 1.6 * G[, 1]))
  fit <- adaptive_test(y, G, family = "binomial", weights = NULL, powers = c(1, 2, Inf))
  expect_identical(fit$settings$method, "bootstrap")
  expect_false(is.null(fit$se.adaptive))
  expect_lt(fit$p.adaptive, 1e-6)
})

test_that("a permutation test at the floor of its draws says so", {
  set.seed(60)
  n <- 60
  G <- matrix(rbinom(n * 3, 2, 0.4), n)
  y <- 2 * G[, 1] + rnorm(n)
  rule <- early_stopping(hits = 5, first_round = 50, growth = 2)
  expect_message(fit <- adaptive_test(y, G, n_null = 200, stopping = rule, weights = "beta"),
                 "rests on 0 of 200 null draws as extreme, fewer than the 5")
  expect_output(print(fit), "floor of the\\s+draws")
  expect_identical(fit$p.adaptive, 1 / 201)
  null <- adaptive_test(rnorm(n), G, n_null = 200, stopping = rule, weights = "beta")
  expect_null(Tovl:::floor_note(null))
  # A single test given n_null draws all of them, without stopping.
  expect_null(adaptive_test(y, G, n_null = 200)$settings$stopping)
})
