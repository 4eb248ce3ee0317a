# Scans through the future framework: the same results on every plan and
# worker count, small results, progress signalled, and failed or lost sets
# named (with their condition class) or recorded, never silently missing.

scan_study <- function() {
  set.seed(41)
  G <- matrix(rbinom(60 * 12, 2, 0.3), 60, 12)
  list(y = rnorm(60), G = G, z = rnorm(60), sets = split(1:12, rep(letters[1:5], c(2, 3, 2, 4, 1))))
}

test_that("a scan gives the same results on every plan and number of workers", {
  d <- scan_study()
  run <- function() {
    set.seed(42)
    adaptive_test(d$y, d$G, d$z, n_null = 300, sets = d$sets,
                  stopping = early_stopping(hits = 3, first_round = 30))
  }
  sequential <- run()
  after <- .Random.seed
  previous <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(previous), add = TRUE)
  expect_bitwise(run(), sequential)
  expect_identical(.Random.seed, after)
  future::plan(future::sequential)
  set.seed(42)
  expect_bitwise(adaptive_test(d$y, d$G, d$z, n_null = 300, sets = d$sets, cores = 2,
                               stopping = early_stopping(hits = 3, first_round = 30)),
                 sequential)
})

test_that("a scan keeps only small results unless keep_null", {
  d <- scan_study()
  size <- function(n_null, keep_null = FALSE) {
    object.size(adaptive_test(d$y, d$G, d$z, n_null = n_null, sets = d$sets,
                              stopping = "none", keep_null = keep_null))
  }
  expect_identical(size(2000), size(50))
  expect_gt(as.numeric(size(2000, keep_null = TRUE)), 5 * 2000 * 9 * 8)
  scan <- adaptive_test(d$y, d$G, d$z, n_null = 40, sets = d$sets)
  expect_null(scan$a$null)
  expect_identical(dim(adaptive_test(d$y, d$G, d$z, n_null = 40, sets = d$sets,
                                     keep_null = TRUE)$d$null), c(40L, 18L))
  table <- as.data.frame(scan)
  expect_identical(names(table), c("set", "chromosome", "start", "end", "n_features",
                                   "n_dropped", "n_flipped", "mac", "n_carriers", "n_imputed",
                                   "n_null", "weights", "standardized",
                                   paste0("p_", rep(c("beta", "equal"), each = 9), ":",
                                          c(1:8, "Inf")),
                                   "p_adaptive", "smallest_power", "smallest_weighting",
                                   "p_adaptive_bonferroni", "p_adaptive_bh", "error"))
  expect_identical(table$n_features, c(2L, 3L, 2L, 4L, 1L))
  expect_identical(table$n_null, rep(40L, 5))
})

test_that("progress is signalled for every round and every set, from workers too", {
  d <- scan_study()
  # progressr signals nothing outside interactive sessions unless enabled.
  previous <- options(progressr.enable = TRUE)
  on.exit(options(previous))
  for (cores in 1:2) {
    messages <- character()
    withCallingHandlers(
      scan <- adaptive_test(d$y, d$G, d$z, n_null = 100, sets = d$sets, cores = cores,
                            stopping = early_stopping(hits = 1000, first_round = 20)),
      progression = function(p) if (identical(p$type, "update")) messages <<- c(messages, p$message)
    )
    # Sets sharing their draws report round by round, and workers' sets end
    # in any order; each set's rounds stay in theirs.
    for (set in names(d$sets)) {
      expect_identical(messages[startsWith(messages, paste0(set, ": "))],
                       paste0(set, ": ", c(20, 100), " draws"))
    }
    done <- paste(names(d$sets), "done")
    in_order <- if (cores == 1) identity else sort
    expect_identical(in_order(messages[grepl("done", messages)]), in_order(done))
  }
})

test_that("a failing set is an error naming it with its class, or a recorded row", {
  d <- scan_study()
  classed <- function(x, ...) {
    if (x == 2) stop(errorCondition("no variance", class = "tovl_test_failure"))
    x
  }
  e <- tryCatch(Tovl:::run_sets(list(a = 1, b = 2, c = 3), 1, TRUE, classed),
                error = function(e) e)
  expect_s3_class(e, "tovl_test_failure")
  expect_identical(conditionMessage(e), "feature set 2 (b): no variance")
  G <- d$G
  G[2, 3:5] <- NA
  scan <- adaptive_test(d$y, G, d$z, n_null = 30, sets = d$sets,
                        control = scan_control(on_error = "record"),
                        coding = genotype_coding(missing = "error"))
  table <- as.data.frame(scan)
  expect_identical(is.na(table$error), c(TRUE, FALSE, TRUE, TRUE, TRUE))
  expect_identical(table$error[2], paste("feature set 2 (b): 3 missing genotype(s)",
                                         "(missing = \"error\"; missing = \"mean\" imputes them)"))
  expect_true(all(is.na(table[2, c("n_null", "p_beta:1", "p_equal:Inf", "p_adaptive")])))
  expect_false(anyNA(table[-2, "p_adaptive"]))
  expect_output(print(scan), "missing genotype")
  # A set the filters leave empty is a row of the scan even with on_error = "stop".
  G[, 3:5] <- NA
  scan <- adaptive_test(d$y, G, d$z, n_null = 30, sets = d$sets)
  expect_identical(as.data.frame(scan)$error[2],
                   paste("feature set 2 (b): none of its 3 variant(s) passes the filters",
                         "(maf, mac, call_rate)"))
})

# Sets `plan` with two workers for the calling test, or skips it where such
# workers cannot start.
local_two_workers <- function(plan, env = parent.frame()) {
  if (plan == "multicore") skip_if_not(future::supportsMulticore())
  previous <- future::plan()
  withr::defer(future::plan(previous), envir = env)
  started <- tryCatch({
    future::plan(plan, workers = 2)
    TRUE
  }, error = function(e) FALSE)
  if (!started) skip(paste(plan, "workers cannot start here"))
}

# A set function that kills (or stops) its worker at set 3 the first time,
# the mark of that time being a file.
losing_worker <- function(signal, mark = tempfile()) {
  force(mark)
  function(x, ...) {
    if (x == 3 && !file.exists(mark)) {
      file.create(mark)
      tools::pskill(Sys.getpid(), signal)
    }
    x
  }
}

test_that("forked workers live through a scan, fed every block, and are gone after it", {
  skip_if_not(future::supportsMulticore())
  jobs <- stats::setNames(as.list(1:12), letters[1:12])
  whose <- function(x, ...) Sys.getpid()
  gone <- function(pids) {
    for (i in 1:50) {
      if (!any(file.exists(sprintf("/proc/%d", pids)))) return(TRUE)
      Sys.sleep(0.1)
    }
    FALSE
  }
  # cores = 2 under the default plan, and a multicore plan the user set.
  for (cores in 2:1) {
    if (cores == 1) local_two_workers("multicore")
    before <- future::plan("list")
    # Six blocks of two sets; a fork per block would give six processes.
    pids <- unlist(Tovl:::run_sets(jobs, cores, TRUE, whose))
    expect_lte(length(unique(pids)), 2L)
    expect_false(Sys.getpid() %in% pids)
    expect_identical(future::plan("list"), before, info = cores)
    expect_true(gone(unique(pids)), info = cores)
  }
})

for (plan in c("multicore", "multisession", "cluster")) {
  test_that(paste("a lost worker is an error naming its set, or a recorded row:", plan), {
    skip_under_checkers()
    jobs <- list(a = 1, b = 2, c = 3, d = 4)
    local_two_workers(plan)
    # Lost on the first run and on the rerun: always killed.
    killed <- function(x, ...) {
      if (x == 3) tools::pskill(Sys.getpid(), tools::SIGKILL)
      x
    }
    # Collecting a lost worker's future also warns that it delivered nothing.
    e <- suppressWarnings(tryCatch(Tovl:::run_sets(jobs, 1, TRUE, killed),
                                   error = function(e) e))
    expect_s3_class(e, "FutureError")
    expect_match(conditionMessage(e), "^feature set 3 \\(c\\): ", info = plan)
    recorded <- suppressWarnings(Tovl:::run_sets(jobs, 1, TRUE, killed,
                                                scan_control(on_error = "record")))
    expect_identical(unclass(recorded)[c("a", "b", "d")], list(a = 1, b = 2, d = 4))
    expect_s3_class(recorded$c, "tovl_failed_set")
    expect_true("FutureError" %in% recorded$c$class, info = plan)
    # Lost once: the rerun on a fresh worker completes the scan.
    again <- suppressWarnings(Tovl:::run_sets(jobs, 1, TRUE, losing_worker(tools::SIGKILL)))
    expect_identical(unclass(again), jobs, info = plan)
    # The plan works on.
    expect_identical(unclass(Tovl:::run_sets(jobs, 1, TRUE, function(x, ...) x)), jobs)
  })
}

for (plan in c("multicore", "multisession")) {
  test_that(paste("a stopped worker is found by the time limit, its set run again or recorded:",
                plan), {
    skip_under_checkers()
    jobs <- list(a = 1, b = 2, c = 3, d = 4)
    local_two_workers(plan)
    again <- Tovl:::run_sets(jobs, 1, TRUE, losing_worker(tools::SIGSTOP),
                             scan_control(timeout = 2))
    expect_identical(unclass(again), jobs, info = plan)
    stopped <- function(x, ...) {
      if (x == 3) tools::pskill(Sys.getpid(), tools::SIGSTOP)
      x
    }
    recorded <- Tovl:::run_sets(jobs, 1, TRUE, stopped,
                                scan_control(on_error = "record", timeout = 1))
    expect_identical(recorded$c$error, paste("feature set 3 (c): no result within the time",
                                             "limit of 1 seconds per set (timeout); its",
                                             "worker was stopped"))
    expect_identical(recorded$c$class, c("tovl_timeout", "error", "condition"))
    expect_identical(unclass(recorded)[c("a", "b", "d")], jobs[c("a", "b", "d")])
  })
}

test_that("the time limit is threaded from the exported tests and checked", {
  d <- scan_study()
  expect_error(adaptive_test(d$y, d$G, d$z, sets = d$sets, timeout = 0),
               "timeout must be NULL or a positive number of seconds", fixed = TRUE)
  expect_error(adaptive_test_summary(list(1, 2), list(diag(1), diag(1)), timeout = NA),
               "timeout must be NULL", fixed = TRUE)
})

test_that("workers run the compiled code on one thread unless the user set a number", {
  threads <- function(x, ...) getOption("Tovl.threads", "unset")
  jobs <- list(a = 1, b = 2)
  previous <- options(Tovl.threads = NULL)
  on.exit(options(previous))
  expect_identical(unclass(Tovl:::run_sets(jobs, 1, TRUE, threads)), list(a = "unset", b = "unset"))
  expect_identical(unclass(Tovl:::run_sets(jobs, 2, TRUE, threads)), list(a = 1L, b = 1L))
  options(Tovl.threads = 3L)
  expect_identical(unclass(Tovl:::run_sets(jobs, 2, TRUE, threads)), list(a = 3L, b = 3L))
})

test_that("a bad thread setting stops a test or a scan before any set, naming it", {
  d <- scan_study()
  previous <- options(Tovl.threads = NULL)
  on.exit({
    options(previous)
    Sys.unsetenv("TOVL_NUM_THREADS")
  })
  no_set <- function(...) stop("a set ran")
  Sys.setenv(TOVL_NUM_THREADS = "two")
  told <- paste("environment variable TOVL_NUM_THREADS must be a whole number from 1",
                "to 1024 (it is \"two\"); set it to one, or unset it for the default")
  for (is_scan in c(TRUE, FALSE)) {
    expect_error(Tovl:::run_sets(list(a = 1), 1, is_scan, no_set), told, fixed = TRUE)
  }
  failure <- tryCatch(adaptive_test(d$y, d$G, d$z, sets = d$sets),
                      error = function(e) e)
  expect_identical(conditionMessage(failure), told)
  Sys.unsetenv("TOVL_NUM_THREADS")
  options(Tovl.threads = 0)
  expect_error(Tovl:::run_sets(list(a = 1), 2, TRUE, no_set),
               "options(Tovl.threads) must be a whole number from 1 to 1024; set it",
               fixed = TRUE)
})
