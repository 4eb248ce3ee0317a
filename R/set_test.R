# The test of one feature set, used by every exported test: a "problem"
# (the scores, their observed statistics and a function drawing null
# statistic rows by the chosen route) tested in rounds of null draws under
# a stopping rule, one round of n_null without one. Scans run this on their
# workers through scan.R, which never calls back here.

#' The test of one set's `problem` under `settings`: null draws in rounds
#' under `rule` (NULL: one round of `settings$n_null`), the p-values by the
#' rank rule after each. `report(n)` is told the draws after each round.
#' The problem's `info` (what the set reports: imputed calls, variants
#' dropped, ...) is kept in the result.
#' @noRd
test_set <- function(problem, settings, rule = NULL, report = function(n) NULL, hold = FALSE) {
  test_sets(list(problem), settings, rule, list(report), hold)[[1L]]
}

#' The tests of the sets of `problems` from one random stream, the
#' generator state at the call: set k's test is the one [test_set()] gives
#' it alone from that state, whatever the other sets. Its rounds continue
#' the stream, its tail estimates start where its round's draws end. Each
#' round draws once for the sets still going, and sets drawn the same way
#' ([shared_draws()]) get their statistics from one product of their
#' stacked features with each draw. `reports[[k]]` is set k's `report`;
#' `guard(k, expr)` evaluates set k's steps, and what it gives for a set
#' that fails (a condition) becomes that set's result.
#' @noRd
test_sets <- function(problems, settings, rule = NULL, reports = NULL, hold = FALSE,
                      guard = function(k, expr) expr) {
  settings["stopping"] <- list(rule)
  n_stat <- n_statistics(settings)
  totals <- if (is.null(rule)) settings$n_null else round_totals(rule, settings$n_null)
  results <- vector("list", length(problems))
  own <- lapply(problems, function(problem) {
    settings$n_features <- problem$n_features
    settings
  })
  # Statistics that overflow have no tail to estimate; they are counted.
  tails <- lapply(problems, function(problem) {
    if (!is.null(problem$tail) && all(is.finite(problem$statistic))) settings$tails
  })
  finish <- function(k, test) {
    test[names(problems[[k]]$info)] <- problems[[k]]$info
    test$smallest <- smallest_statistic(test$p.value, own[[k]])
    test
  }
  start <- generator_at_start()
  going <- seq_along(problems)
  # A test without stopping asked for tail estimates is estimated without
  # counting.
  if (is.null(rule)) {
    at_once <- going[!vapply(tails, is.null, NA)]
    for (k in at_once) {
      assign(".Random.seed", start, envir = globalenv())
      results[[k]] <- guard(k, {
        test <- estimated_test(problems[[k]], own[[k]], tails[[k]], 0L)
        test[names(problems[[k]]$info)] <- problems[[k]]$info
        test
      })
    }
    going <- setdiff(going, at_once)
    if (length(at_once) > 0L && length(going) > 0L) {
      assign(".Random.seed", start, envir = globalenv())
    }
  }
  # Rounds too large to hold are streamed, each from the sets' first draw,
  # unless the null statistics are to be kept.
  streams <- !hold & totals > stream_rows(n_stat)
  nulls <- vector("list", length(problems))
  # The draws of the last check each set passed.
  passed <- rep(NA_real_, length(problems))
  drawn <- 0
  for (round in seq_along(totals)) {
    if (length(going) == 0L) break
    total <- totals[round]
    last <- round == length(totals)
    if (streams[round]) {
      more <- NULL
    } else {
      # The memory of the rounds actually run, not of the most a set may get.
      for (k in going) {
        checked <- guard(k, check_memory("n_null", total, peak_doubles$adaptive(total, n_stat)))
        if (inherits(checked, "condition")) results[[k]] <- checked
      }
      going <- going[!vapply(results[going], inherits, NA, "condition")]
      more <- tryCatch(shared_draws(problems[going], total - drawn, n_stat),
                       error = function(e) e)
      # A failure of the shared draws is every one of their sets' failure.
      if (inherits(more, "condition")) {
        failure <- more
        for (k in going) results[[k]] <- guard(k, stop(failure))
        going <- integer()
      }
    }
    after <- if (length(going) > 0L) generator_at_start()
    for (i in seq_along(going)) {
      k <- going[i]
      assign(".Random.seed", after, envir = globalenv())
      step <- guard(k, {
        if (streams[round]) {
          nulls[k] <- list(NULL)
          # Every streamed round draws the sets' stream again from its start.
          test <- streamed_test(problems[[k]], own[[k]], start, total)
        } else {
          nulls[[k]] <- if (is.null(nulls[[k]])) more[[i]] else rbind(nulls[[k]], more[[i]])
          more[i] <- list(NULL)
          own[[k]]$n_null <- total
          test <- new_test(problems[[k]]$scores, problems[[k]]$statistic, nulls[[k]], own[[k]])
        }
        if (!is.null(reports)) reports[[k]](total)
        done <- !is.null(rule) && stops(test, rule$hits)
        if (!done) {
          passed[k] <- total
          done <- last
          # A set still going once it has the switch's draws, or at the end
          # of its last round, is estimated.
          if (!is.null(tails[[k]]) && (total >= tails[[k]]$switch_after || last)) {
            test <- estimated_test(problems[[k]], own[[k]], tails[[k]], total)
            done <- TRUE
          }
        }
        if (done && !is.null(rule) && !is.na(passed[k])) {
          test <- credited_test(test, rule, passed[k])
        }
        list(test = test, done = done)
      })
      if (inherits(step, "condition")) {
        results[[k]] <- step
      } else if (step$done) {
        results[[k]] <- finish(k, step$test)
      }
      if (inherits(step, "condition") || step$done) nulls[k] <- list(NULL)
    }
    going <- going[vapply(results[going], is.null, NA)]
    drawn <- total
    # The next round continues the stream where this round's draws end.
    if (length(going) > 0L) assign(".Random.seed", after, envir = globalenv())
  }
  results
}

#' `n` more null rows of each of `problems`, in order, drawn from the
#' generator state at the call, which ends where one problem's draws end:
#' problems whose `shared` draws agree (the routine, the subject values
#' drawn from, the powers and the number of weightings) get theirs from
#' one compiled call over their stacked features, the same bits as each
#' problem's own `draw(n)` from that state; the others replay the state
#' with their own.
#' @noRd
shared_draws <- function(problems, n, n_stat) {
  from <- generator_at_start()
  rows <- vector("list", length(problems))
  key <- function(problem) {
    shared <- problem$shared
    if (!is.null(shared)) c(shared[c("entry", "values", "powers")], NCOL(shared$scales))
  }
  keys <- lapply(problems, key)
  first <- match(FALSE, vapply(keys, is.null, NA))
  together <- if (!is.na(first)) which(vapply(keys, identical, NA, keys[[first]]))
  for (k in setdiff(seq_along(problems), together)) {
    assign(".Random.seed", from, envir = globalenv())
    rows[[k]] <- draw_null(problems[[k]]$draw, n, n_stat)
  }
  if (length(together) > 0L) {
    assign(".Random.seed", from, envir = globalenv())
    rows[together] <- draw_null_shared(lapply(problems[together], `[[`, "shared"), n)
  }
  rows
}

#' `n` null rows of each set of `shared` (the `shared` of their problems:
#' the resampling routine `entry`, the subject values and powers, the
#' set's features `left`, the `scales` of each weighting (NULL for one
#' weighting) and the column labels), from one call whose draws serve them
#' all: set k's rows are those its own draws would give from the same
#' state.
#' @noRd
draw_null_shared <- function(shared, n) {
  slices <- vapply(shared, function(set) nrow(set$left), 0)
  scales <- lapply(shared, function(set) {
    if (is.null(set$scales)) matrix(1, nrow(set$left), 1) else set$scales
  })
  first <- shared[[1L]]
  t0 <- resampled_null(first$entry, do.call(rbind, lapply(shared, `[[`, "left")), first$values,
                       first$powers, n, do.call(rbind, scales), slices)
  width <- ncol(scales[[1L]]) * length(first$powers)
  lapply(seq_along(shared), function(k) {
    rows <- t0[, (k - 1L) * width + seq_len(width), drop = FALSE]
    colnames(rows) <- shared[[k]]$labels
    rows
  })
}

#' The test of a set whose last check passed under `rule` was that of
#' `passed` draws: its adaptive p-value is at most hits / (passed + 1),
#' counted or estimated (see [early_stopping()] for why this stays valid
#' and makes the rule calibrated at every check, the last one too, where
#' the counted p-value's ties or an estimate just above the check's level
#' would otherwise lose it). An estimate's standard error stays its own.
#' @noRd
credited_test <- function(test, rule, passed) {
  bound <- rule$hits / (as.double(passed) + 1)
  if (test$p.adaptive > bound) {
    test$p.adaptive <- bound
    test$settings$counting <- if (is.null(test$se.adaptive)) sequential_rule else
      credited_tail_rule
  }
  test
}

#' How the adaptive p-value of a set that passed a check is formed, as
#' results and printouts name it.
#' @noRd
sequential_rule <- paste(rank_rule, "or, for a set that passed a check of N draws,",
                         "at most hits / (N + 1)")

#' The test of a set whose p-values are estimated by importance sampling
#' (`problem$tail(control)`), after `plain` counted draws: estimates with
#' standard errors, labelled as such.
#' @noRd
estimated_test <- function(problem, settings, control, plain) {
  estimate <- problem$tail(control)
  settings$n_null <- as.integer(plain)
  settings$counting <- tail_rule
  settings$n_tail_draws <- as.integer(estimate$n_draws)
  structure(list(scores = problem$scores, statistic = problem$statistic,
                 p.value = estimate$p.value, se = estimate$se,
                 p.adaptive = estimate$p.adaptive, se.adaptive = estimate$se.adaptive,
                 null = NULL, null_minp = NULL, settings = settings),
            class = "tovl_test")
}

#' How estimated p-values are formed, as results and printouts name it.
#' @noRd
tail_rule <- "importance sampling estimate (with standard error), not a rank p-value"

#' How a credited estimate is formed, as results and printouts name it.
#' @noRd
credited_tail_rule <- paste(tail_rule, "or, where that is larger, hits / (N + 1) for the",
                            "check of N draws the set passed")

#' The tail estimation asked for: "auto" estimates the sets (or single
#' test) that stop early by simulation or the bootstrap and are still going
#' after `switch_after` draws or at the end of their last round, "none"
#' never; an [importance_sampling()] setting applies as "auto" does and
#' estimates a single test without stopping outright.
#' @noRd
check_tails <- function(tails, method, rule) {
  if (inherits(tails, "tovl_tails")) return(tails)
  if (is.null(tails) || identical(tails, "none")) return(NULL)
  if (!identical(tails, "auto")) {
    stop_arg("tails must be \"auto\", \"none\" or an importance_sampling() setting")
  }
  if (method %in% c("simulation", "bootstrap") && !is.null(rule)) importance_sampling()
}

#' Whether a test stops after its round: at least `hits` null draws rank
#' as extreme as the observed data by [untied_as_extreme()]. Ties in the
#' smallest p-value, frequent among several powers at a thousand draws,
#' would otherwise stop sets just under a check's level hits / (N + 1) and
#' leave the rule short of it there. A streamed round holds no draws to
#' break ties with and counts them, which stops no later than it may.
#' @noRd
stops <- function(test, hits) {
  if (is.null(test$null_minp)) return(attr(test, "as_extreme") >= hits)
  observed <- min(test$p.value)
  # Only ties that straddle `hits` are broken: they alone decide.
  if (sum(test$null_minp < observed) >= hits) return(TRUE)
  if (sum(test$null_minp <= observed) < hits) return(FALSE)
  untied_as_extreme(test$statistic, test$p.value, test$null, test$null_minp) >= hits
}

#' Null rows of `n_stat` statistics above which a round is streamed rather
#' than held: those whose peak memory passes 1 GiB (about 3 million rows
#' of 9 powers). The option is for tests and tuning.
#' @noRd
stream_rows <- function(n_stat) {
  getOption("Tovl.stream_rows", floor(2^30 / (8 * peak_doubles$adaptive(1, n_stat))))
}

#' Stops before a scan that keeps its null statistics (`keep_null`) when
#' `n_null` rows of `n_stat` of them cannot be held, saying what runs
#' instead.
#' @noRd
check_held_memory <- function(n_null, n_stat) {
  tryCatch(check_memory("n_null", n_null, peak_doubles$adaptive(n_null, n_stat)),
           error = function(e) {
             stop_arg(conditionMessage(e), "; with keep_null = FALSE the null draws are ",
                      "streamed in bounded memory")
           })
}

#' The generator state before a set's first draw, for streamed rounds to
#' draw again from; a session that has not drawn yet is seeded first, as
#' its first draw would have done.
#' @noRd
generator_at_start <- function() {
  if (!exists(".Random.seed", envir = globalenv())) stats::runif(0L)
  get(".Random.seed", envir = globalenv())
}

#' The test of `total` null draws by the rank rule without holding them:
#' the draws are made twice from the generator state `start`, in blocks.
#' The first pass counts the null statistics at least as extreme as each
#' observed one, which gives the p-values and K = (B + 1) times the
#' smallest; a null row reaches that smallest p-value exactly when one of
#' its statistics is among the K + 1 largest of its column and at most K
#' values are at least as large, so the second pass keeps those per column
#' with their rows.
#' The results equal those of [new_test()] on the same draws, without the
#' null matrix; the generator ends where the draws end.
#' @noRd
streamed_test <- function(problem, settings, start, total) {
  observed <- magnitudes(problem$statistic)
  shrink <- 1 - tie_tolerance
  n <- total + 1
  n_stat <- length(observed)
  passes <- function(visit) {
    assign(".Random.seed", start, envir = globalenv())
    done <- 0
    while (done < total) {
      rows <- min(stream_block(), total - done)
      visit(magnitudes(problem$draw(rows)), done)
      done <- done + rows
    }
  }
  at_least <- numeric(n_stat)
  passes(function(a, done) {
    at_least <<- at_least + colSums(a >= rep(observed * shrink, each = nrow(a)))
  })
  below <- total - at_least
  p_value <- (n - below) / n
  k <- min(n - below)
  if (k + 1 > 2^22) {
    stop_arg("n_null = ", format(total, scientific = FALSE), " with an adaptive p-value of ",
             signif(k / n, 2), " needs its null statistics held: use early stopping ",
             "(stopping = early_stopping()) or a smaller n_null")
  }
  top <- lapply(seq_len(n_stat), function(g) list(value = numeric(), row = numeric()))
  passes(function(a, done) {
    for (g in seq_len(n_stat)) {
      kept <- top[[g]]
      floor <- if (length(kept$value) > k) kept$value[k + 1] else -Inf
      rows <- which(a[, g] >= floor)
      value <- c(kept$value, a[rows, g])
      row <- c(kept$row, done + rows)
      o <- utils::head(order(value, decreasing = TRUE, method = "radix"), k + 1)
      top[[g]] <<- list(value = value[o], row = row[o])
    }
  })
  # A row reaches the smallest p-value in column g when its statistic less
  # the tolerance passes t, the (K + 1)-th largest of the B + 1 values (the
  # observed one counted): then at most K values are at least as large.
  extreme <- unique(unlist(lapply(seq_len(n_stat), function(g) {
    t <- sort(c(top[[g]]$value, observed[g]), decreasing = TRUE)[k + 1]
    if (is.na(t)) t <- -Inf
    top[[g]]$row[top[[g]]$value * shrink > t]
  })))
  settings$n_null <- as.integer(total)
  structure(list(scores = problem$scores, statistic = problem$statistic,
                 p.value = stats::setNames(p_value, names(problem$statistic)),
                 p.adaptive = (1 + length(extreme)) / n, null = NULL, null_minp = NULL,
                 settings = settings),
            class = "tovl_test", as_extreme = length(extreme))
}

#' Null rows drawn at a time by [streamed_test()].
#' @noRd
stream_block <- function() getOption("Tovl.stream_block", 2^20)

#' The per-set function of a test: `prepare(job)` makes the set's problem,
#' [test_set()] tests it under the [null_plan()] `plan`, and only the small
#' results are kept unless the plan keeps the null statistics.
#' @noRd
set_worker <- function(prepare, settings, plan) {
  # Forced, so that the function shipped to workers holds the values and not
  # the caller's frame.
  force(prepare)
  force(settings)
  force(plan)
  worker <- function(job, report = function(n) NULL) {
    test <- test_set(prepare(job), settings, plan$rule, report, plan$hold)
    if (!plan$keep) test[c("null", "null_minp")] <- list(NULL)
    # A scan's table and printout show the sets at the floor.
    floor <- if (plan$single) floor_note(test)
    if (!is.null(floor)) message(floor)
    test
  }
  if (!plan$single && isTRUE(settings$method %in% shared_routes) &&
      isTRUE(getOption("Tovl.share_draws", TRUE))) {
    attr(worker, "share") <- function(jobs, reports, guard) {
      problems <- lapply(seq_along(jobs), function(k) guard(k, prepare(jobs[[k]])))
      ok <- which(!vapply(problems, inherits, NA, "condition"))
      problems[ok] <- test_sets(problems[ok], settings, plan$rule, reports[ok], plan$hold,
                                guard = function(i, expr) guard(ok[i], expr))
      lapply(problems, function(test) {
        if (!plan$keep && !inherits(test, "condition")) test[c("null", "null_minp")] <- list(NULL)
        test
      })
    }
  }
  worker
}

#' The routes whose null draws depend on the null model alone, permutations
#' of its residuals and traits drawn from its fitted means, which the sets of
#' a scan share: each share group's sets (see [adaptive_test()]) draw theirs
#' from one stream, each permutation or trait once for the group.
#' @noRd
shared_routes <- c("permutation", "bootstrap")

#' How a test draws its null statistics, checked before anything is drawn:
#' the stopping `rule` (from `stopping`), the most draws a set may get
#' (`n_null`, see [null_depth()]), whether results keep their null
#' statistics (`keep`: a single test does, a scan with `keep_null`), whether
#' it is a single test (`single`, told of a p-value at its floor) and
#' whether every round must be held to keep them (`hold`, a scan with
#' `keep_null`, refused here when they cannot fit).
#' @noRd
null_plan <- function(stopping, n_null, n_sets, is_scan, keep_null, n_stat) {
  rule <- check_stopping(stopping, is_scan, n_null)
  n_null <- null_depth(n_null, n_sets, is_scan, rule)
  hold <- keep_null && is_scan
  if (hold) check_held_memory(n_null, n_stat)
  list(rule = rule, n_null = n_null, keep = keep_null || !is_scan, hold = hold,
       single = !is_scan)
}

#' The most null draws a set may get: `n_null` as given, or by default
#' enough for the smallest p-value to pass the Bonferroni threshold of the
#' scan at 0.05 with a factor 10 to spare (1000 for a single test without
#' stopping); a single test that stops early may go to [single_depth]. A
#' scan whose `n_null` cannot reach that threshold warns once.
#' @noRd
null_depth <- function(n_null, n_sets, is_scan, rule) {
  threshold <- 0.05 / n_sets
  if (is.null(n_null) && !is_scan && !is.null(rule)) return(single_depth)
  if (is.null(n_null)) {
    # The smallest power of ten N with 1 / (N + 1) below the threshold.
    depth <- 10^ceiling(log10(1 / threshold))
    if (1 / (depth + 1) >= threshold) depth <- depth * 10
    return(as.integer(min(10 * depth, .Machine$integer.max)))
  }
  n_null <- check_count(n_null, min = 1)
  if (is_scan && 1 / (n_null + 1) >= threshold) {
    warning(sprintf(paste("n_null = %d cannot reach the Bonferroni threshold of this scan,",
                          "0.05 / %d = %.3g: leave n_null unset (the default, %d, is deep",
                          "enough%s)"),
                    n_null, n_sets, threshold, null_depth(NULL, n_sets, TRUE, rule),
                    if (is.null(rule)) "" else " and early stopping keeps null sets cheap"),
            call. = FALSE)
  }
  n_null
}


#' The most draws of a single test that stops early: counted p-values down
#' to about 1e-5 (10 draws as extreme), while a test far from significance
#' stops after the first round and one still going on the simulation or
#' bootstrap route is estimated long before.
#' @noRd
single_depth <- 1000000L

#' A set's problem from its scores `scores` and `draw(n)`, which gives n
#' more null statistic rows: each call continues the generator's stream, so
#' two calls give the rows of one call of their sum.
#' @noRd
new_problem <- function(scores, powers, draw, info = list(), n_features = length(scores),
                        statistic = power_statistics(scores, powers)) {
  list(scores = scores, statistic = statistic, draw = draw, info = info,
       n_features = n_features)
}

#' The problem of one feature matrix `g` of individual data, against the
#' fitted null `model`: genotypes prepared by `coding`, weighted and
#' standardised as `settings` say (under each weighting of a family), null
#' rows by the settings' method; with `per_variant`, the single-variant
#' score tests of the set's variants in its info ("variants").
#' @noRd
individual_problem <- function(g, model, settings, coding, per_variant = FALSE) {
  prepared <- prepare_genotypes(g, coding)
  if (per_variant) {
    prepared$info$variants <- variant_tests(g[, prepared$kept, drop = FALSE],
                                            prepared$genotypes, model)
  }
  prepared$info$route_warning <- route_check(model, prepared$genotypes, settings)
  if (!is_family(settings$weights)) return(weighted_problem(prepared, model, settings))
  members <- member_settings(settings)
  weightings <- lapply(members, weighted_scores, prepared = prepared, model = model)
  first <- weighted_problem(prepared, model, members[[1L]], weightings[[1L]])
  family_problem(first, weightings, settings$powers, settings$method, prepared$info)
}

#' The scores of `prepared` genotypes under one weighting of `settings`:
#' each feature's factor `scale` (see [feature_scale()]; 1 without weights
#' or standardisation), the scaled features `g`, their `scores` and
#' observed statistics.
#' @noRd
weighted_scores <- function(prepared, model, settings) {
  scale <- feature_scale(prepared$genotypes, prepared$kept, model, settings)
  g <- if (is.null(scale)) prepared$genotypes else scale_columns(prepared$genotypes, scale)
  scores <- drop(crossprod(g, null_residuals(model)))
  list(scale = if (is.null(scale)) rep(1, ncol(g)) else scale, g = g, scores = scores,
       statistic = power_statistics(scores, settings$powers))
}

#' The problem of `prepared` genotypes under one weighting of `settings`,
#' whose scores are `scored`. Its `route` holds what its null draws are
#' made from, for a family to draw every weighting's from.
#' @noRd
weighted_problem <- function(prepared, model, settings,
                             scored = weighted_scores(prepared, model, settings)) {
  g <- scored$g
  scores <- scored$scores
  statistic <- scored$statistic
  powers <- settings$powers
  route <- switch(settings$method,
    # Residuals permuted against the covariate-adjusted features: the
    # observed scores stay the same, and the null ones no longer carry the
    # features' dependence on the covariates.
    permutation = list(left = t(adjusted_features(model, g)),
                       residuals = null_residuals(model)),
    simulation = {
      V <- score_covariance(model, g)
      list(V = V, root = checked_factor(V, "the null covariance of the scores",
                                        "rescale y or G"))
    },
    # Null traits drawn from the fitted probabilities, scored against the
    # covariate-adjusted features: the first-order form of refitting the
    # null model to each drawn trait.
    bootstrap = list(left = t(adjusted_features(model, g)), mu = bootstrap_means(model)))
  draw <- switch(settings$method,
    permutation = function(n) shuffle_null(route$left, route$residuals, powers, n),
    simulation = function(n) simulate_null(route$root, powers, n),
    bootstrap = function(n) bootstrap_null(route$left, route$mu, powers, n))
  # After the covariance checks, whose errors say more than this warning.
  warn_overflow(statistic)
  problem <- new_problem(scores, powers, draw, prepared$info, statistic = statistic)
  # Permutations and bootstrap traits depend on the null model alone, so
  # the sets of a scan can share them.
  problem$shared <- switch(settings$method,
    permutation = list(entry = "Tovl_shuffle_null", values = route$residuals, powers = powers,
                       left = route$left, labels = power_labels(powers)),
    bootstrap = list(entry = "Tovl_bootstrap_null", values = route$mu, powers = powers,
                     left = route$left, labels = power_labels(powers)))
  problem$tail <- switch(settings$method,
    simulation = function(control) tail_pvalues(scores, route$V, powers, control),
    bootstrap = function(control) {
      bootstrap_tail_pvalues(scores, route$left, route$mu, powers, control)
    })
  problem$route <- route
  problem
}

#' The problem of a family of weightings from the problem of its `first`
#' weighting and the scores of every one (`weightings`, named by
#' weighting, from [weighted_scores()]): their statistics side by side,
#' named "weighting:power"; null rows of every weighting from the same
#' draws, each weighting's null scores the first's times its weights over
#' the first's ([member_ratios()]), so that the first's rows are those of
#' its own test, bit for bit; the scores those of the first weighting, as
#' a single weighting's are, and under every weighting in
#' `scores_by_weighting` (one column each); tails estimated over every
#' weighting ([family_tail()]).
#' @noRd
family_problem <- function(first, weightings, powers, method, info) {
  labels <- family_labels(names(weightings), powers)
  statistic <- stats::setNames(unlist(lapply(weightings, `[[`, "statistic"), use.names = FALSE),
                               labels)
  warn_overflow(statistic)
  ratios <- member_ratios(weightings)
  route <- first$route
  null <- switch(method,
    permutation = function(n) {
      resampled_null("Tovl_shuffle_null", route$left, route$residuals, powers, n, ratios)
    },
    simulation = function(n) simulate_family_null(route$root, ratios, powers, n),
    bootstrap = function(n) {
      resampled_null("Tovl_bootstrap_null", route$left, route$mu, powers, n, ratios)
    })
  draw <- function(n) {
    out <- null(n)
    colnames(out) <- labels
    out
  }
  info$scores_by_weighting <- do.call(cbind, lapply(weightings, `[[`, "scores"))
  problem <- new_problem(first$scores, powers, draw, info, statistic = statistic)
  problem$tail <- family_tail(lapply(weightings, `[[`, "scores"), route, ratios, powers)
  problem$shared <- first$shared
  if (!is.null(problem$shared)) {
    problem$shared$scales <- ratios
    problem$shared$labels <- labels
  }
  problem
}

#' Each weighting's factors over the first weighting's, one column per
#' weighting: its scores are the first's times these (0 where the first
#' weighs a feature 0: a monomorphic variant, whose score is 0 under any
#' weights, or a flat feature under standardisation, which every weighting
#' weighs 0).
#' @noRd
member_ratios <- function(weightings) {
  first <- weightings[[1L]]$scale
  ratios <- vapply(weightings, function(w) ifelse(first > 0, w$scale / first, 0),
                   numeric(length(first)))
  matrix(ratios, length(first))
}

#' The single-variant score test of each column of the prepared genotypes
#' `coded` (from the columns `raw` as read) under `model`: the variant, the
#' allele counted (flipped from the one read, or not), its frequency and
#' count in the analysed subjects (of observed calls), the score U of the
#' coded genotypes (unweighted), its null variance V, z = U / sqrt(V) and
#' the two-sided normal p-value.
#' @noRd
variant_tests <- function(raw, coded, model) {
  observed <- !is.na(raw)
  n_observed <- colSums(observed)
  counted <- colSums(ifelse(observed, coded, 0))
  frequency <- counted / (2 * n_observed)
  U <- drop(crossprod(coded, null_residuals(model)))
  V <- diag(score_covariance(model, coded))
  z <- U / sqrt(V)
  data.frame(variant = if (is.null(colnames(raw))) NA_character_ else colnames(raw),
             flipped = colSums(ifelse(observed, abs(coded - raw), 0)) > 0,
             maf = pmin(frequency, 1 - frequency),
             mac = pmin(counted, 2 * n_observed - counted), U = U, V = V, z = z,
             p = 2 * stats::pnorm(-abs(z)), row.names = NULL, stringsAsFactors = FALSE)
}

#' The factor of each feature of `g`: its weight and, for `standardize`,
#' one over the null standard deviation of its score, so that the scores
#' become (weighted) z-scores; NULL without either. `kept` are the
#' positions of g's columns among the set's features as given, for weights
#' given per feature.
#' @noRd
feature_scale <- function(g, kept, model, settings) {
  weights <- settings$weights
  scale <- if (identical(weights, "beta")) {
    beta_weights(g, settings$beta_shapes)
  } else if (!is.null(names(weights))) {
    # Weights named by variant belong to a scan over a genotype source.
    unname(weights[colnames(g)])
  } else if (!is.null(weights)) {
    weights[kept]
  }
  if (settings$standardize) {
    sd <- sqrt(diag(score_covariance(model, g)))
    # A feature without variation (a monomorphic variant) has a score of
    # rounding noise; it gets no weight rather than an infinite one.
    flat <- sd <= 1e-8 * max(sd)
    if (all(flat)) stop_arg("no feature varies after adjusting for the covariates")
    scale <- (if (is.null(scale)) 1 else scale) * ifelse(flat, 0, 1 / sd)
  }
  scale
}

#' The double matrix `g` with column j multiplied by `scale[j]`: the
#' values and attributes of g * rep(scale, each = nrow(g)), in compiled
#' code without the repeated scale.
#' @noRd
scale_columns <- function(g, scale) {
  .Call("Tovl_scale_columns", g, as.double(scale), PACKAGE = "Tovl")
}

#' The total number of draws after each round, the last being `n_null`.
#' @noRd
round_totals <- function(rule, n_null) {
  # In doubles: the product of two counts can pass the largest integer.
  totals <- min(rule$first_round, n_null)
  while (totals[length(totals)] < n_null) {
    totals <- c(totals, as.integer(min(as.double(totals[length(totals)]) * rule$growth, n_null)))
  }
  totals
}
