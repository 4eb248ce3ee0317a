# Threads: every routine gives, for any team size and batch size, exactly
# the results and generator state of one thread (and of the reference
# computations); options(Tovl.threads) and TOVL_NUM_THREADS are checked.

# The value (or condition) of run() and the generator state after it, from
# one seed, with the team and batch sizes given (NULL: the default).
outcome_with <- function(run, threads = NULL, batch = NULL, seed = 99) {
  old <- options(Tovl.threads = threads, Tovl.batch_size = batch)
  on.exit(options(old))
  set.seed(seed)
  value <- NULL
  printed <- capture.output(
    value <- tryCatch(run(), error = function(e) e)
  )
  list(value = value, printed = printed, state = .Random.seed)
}

set.seed(5)
x_cols <- matrix(rnorm(40 * 11), 40, 11)  # 11 columns: one pass of 8 and 3
y_rows <- rnorm(40)
pvs_codes <- c(0, 1, 2, 3, 0.5)
t_pvs <- drop(crossprod(x_cols, y_rows))[1:5]
grouped_left <- diag(3) + 0.2
grouped_right <- matrix(rnorm(12), 4, 3)
perm_left <- matrix(rnorm(3 * 40), 3, 40)
perm_y <- matrix(rnorm(80), 40)
boot_mu <- runif(40, 0.05, 0.5)
family_scales <- cbind(1, c(2, 0.5, 3))  # two weightings of three scores

# Each routine as a function of its number of draws or permutations.
routines <- list(
  calcT0sim = function(n) .Call("Tovl_calcT0sim", diag(5) + 0.3,
                                matrix(c(0, 1, 2, 3)), as.integer(n),
                                PACKAGE = "Tovl"),
  calcT0 = function(n) .Call("Tovl_calcT0", perm_left, perm_y,
                             matrix(c(0, 1, 2)), as.integer(n),
                             PACKAGE = "Tovl"),
  calcT0simM2 = function(n) .Call("Tovl_calcT0simM2", grouped_left,
                                  grouped_right, matrix(c(0, 2)),
                                  matrix(c(1, 2)), as.integer(n), 0L,
                                  matrix(c(1, 5, 2, 9), 1), PACKAGE = "Tovl"),
  shuffle_null = function(n) shuffle_null(perm_left, y_rows, c(1, 2, Inf), n),
  bootstrap_null = function(n) bootstrap_null(perm_left, boot_mu, c(1, 3, Inf), n),
  simulate_family = function(n) {
    asNamespace("Tovl")$simulate_family_null(diag(3) + 0.3, family_scales, c(1, 2, Inf), n)
  },
  shuffle_family = function(n) {
    asNamespace("Tovl")$resampled_null("Tovl_shuffle_null", perm_left, y_rows, c(1, Inf), n,
                                       family_scales)
  },
  bootstrap_family = function(n) {
    asNamespace("Tovl")$resampled_null("Tovl_bootstrap_null", perm_left, boot_mu, c(2, Inf), n,
                                       family_scales)
  },
  # Two sets' features, a slice each, drawn together.
  shuffle_sets = function(n) {
    asNamespace("Tovl")$resampled_null("Tovl_shuffle_null", perm_left, y_rows, c(1, Inf), n,
                                       family_scales, c(1, 2))
  },
  get_pv = function(n) call_get_pv(x_cols, 3, y_rows, n),
  get_pvs = function(n) call_get_pvs(x_cols, t_pvs, pvs_codes, y_rows, n, 40),
  get_pvs2 = function(n) call_get_pvs(x_cols, t_pvs, pvs_codes, y_rows, n, 30,
                                      divisors = seq(0.5, 5.5, by = 0.5))
)

# Independent R computations, where a helper has one.
references <- list(
  calcT0simM2 = function(n) ref_calc_t0_sim_m2(grouped_left, grouped_right,
                                               matrix(c(0, 2)), matrix(c(1, 2)),
                                               n, 0, matrix(c(1, 5, 2, 9), 1)),
  shuffle_null = function(n) ref_shuffle_null(perm_left, y_rows, c(1, 2, Inf), n),
  bootstrap_null = function(n) ref_bootstrap_null(perm_left, boot_mu, c(1, 3, Inf), n),
  shuffle_family = function(n) ref_shuffle_null(perm_left, y_rows, c(1, Inf), n, family_scales),
  bootstrap_family = function(n) {
    ref_bootstrap_null(perm_left, boot_mu, c(2, Inf), n, family_scales)
  },
  get_pv = function(n) ref_get_pv(x_cols, 3, y_rows, n),
  get_pvs = function(n) ref_get_pvs(x_cols, t_pvs, pvs_codes, y_rows, n, 40),
  get_pvs2 = function(n) ref_get_pvs(x_cols, t_pvs, pvs_codes, y_rows, n, 30,
                                     divisors = seq(0.5, 5.5, by = 0.5))
)

test_that("every routine gives one thread's bits on 1, 2, 3 and 8 threads", {
  for (name in names(routines)) {
    run <- function() routines[[name]](150)
    single <- outcome_with(run, threads = 1)
    expect_false(inherits(single$value, "error"), info = name)
    for (threads in c(1, 2, 3, 8)) {
      for (batch in list(NULL, 7)) {
        expect_identical(outcome_with(run, threads, batch), single,
                         info = paste(name, threads, "threads"))
      }
    }
  }
})

test_that("batch boundaries, B = 0 and B = 1 change no bit", {
  # Batches of 5: the .C routines batch draws 0, 1, ...; the matrix
  # routines draw 0 alone and batch from draw 1.
  for (name in names(routines)) {
    for (n in c(0, 1, 4, 5, 6, 7, 11)) {
      run <- function() routines[[name]](n)
      single <- outcome_with(run, threads = 1)
      info <- paste(name, "n =", n)
      expect_identical(outcome_with(run, threads = 3, batch = 5), single,
                       info = info)
      if (!is.null(references[[name]])) {
        expect_same_from_seed(function() outcome_with(run, 3, 5)$value,
                              function() references[[name]](n), seed = 99,
                              info = info)
      }
    }
  }
})

test_that("failures give one thread's condition, output and state", {
  failing <- list(
    # Draw 0 is made, then its product fails.
    function() .Call("Tovl_calcT0sim", matrix(1, 3, 4), matrix(1), 50L,
                     PACKAGE = "Tovl"),
    function() .Call("Tovl_calcT0", diag(3), matrix(1, 5), matrix(1), 50L,
                     PACKAGE = "Tovl"),
    # Powers without a column, found after draw 0's product.
    function() .Call("Tovl_calcT0", perm_left, perm_y, matrix(0, 2, 0), 50L,
                     PACKAGE = "Tovl"),
    # Every simulation runs, then t_obs lacks a statistic.
    function() .Call("Tovl_calcT0simM2", grouped_left, grouped_right,
                     matrix(c(0, 2)), matrix(c(1, 2)), 50L, 0L, matrix(1, 1, 3),
                     PACKAGE = "Tovl"),
    # No statistics: the simulations run, then the minimum fails.
    function() .Call("Tovl_calcT0simM2", grouped_left, grouped_right,
                     matrix(0, 0, 1), matrix(1), 50L, 0L, matrix(1),
                     PACKAGE = "Tovl")
  )
  for (run in failing) {
    single <- outcome_with(run, threads = 1)
    expect_s3_class(single$value, "error")
    for (threads in c(2, 8)) {
      expect_identical(outcome_with(run, threads, batch = 4), single)
    }
  }
})

test_that("bad thread counts are refused with a message naming the option", {
  bad <- list(0, -2, NA, NA_integer_, "4", 1.5, 2000, c(2, 3), Inf)
  for (name in names(routines)) {
    for (value in bad) {
      old <- options(Tovl.threads = value)
      set.seed(3)
      before <- .Random.seed
      expect_error(routines[[name]](10),
                   "options(Tovl.threads) must be a whole number from 1 to 1024",
                   fixed = TRUE, info = name)
      options(old)
      expect_identical(.Random.seed, before, info = name)
    }
  }
  old <- options(Tovl.batch_size = 0)
  expect_error(routines$get_pvs(10), "options(Tovl.batch_size)", fixed = TRUE)
  options(old)
})

test_that("TOVL_NUM_THREADS sets the team when the option is unset", {
  old <- options(Tovl.threads = NULL)
  on.exit({ options(old); Sys.unsetenv("TOVL_NUM_THREADS") })
  run <- function() routines$get_pvs(60)
  single <- outcome_with(run, threads = 1)
  Sys.setenv(TOVL_NUM_THREADS = "3")
  expect_identical(outcome_with(run), single)
  for (value in c("0", "two", "-1", "2.5")) {
    Sys.setenv(TOVL_NUM_THREADS = value)
    expect_error(run(), "environment variable TOVL_NUM_THREADS must be",
                 fixed = TRUE)
    expect_error(routines$calcT0(3), "environment variable TOVL_NUM_THREADS",
                 fixed = TRUE)
  }
  # The option wins over the environment.
  expect_identical(outcome_with(run, threads = 2), single)
})

test_that("pow(x, 1) is x itself on special values", {
  special <- c(0, -0, 1, -1, Inf, -Inf, NaN, NA, 5e-324, -5e-324,
               .Machine$double.xmin, .Machine$double.xmax, 1 / 3)
  expect_bitwise(c_pow(special, 1), special)
  # Scores that are single tiny, negative and inexact values.
  x <- diag(c(5e-324, -5e-324, .Machine$double.xmin, 1 / 3, -7))
  y <- c(1, -1, 3, 0.5, 2)
  t_obs <- c(1e-300, 2, 0.1)
  expect_same_from_seed(
    function() call_get_pvs(x, t_obs, c(1, 3, 1), y, 25, 5),
    function() ref_get_pvs(x, t_obs, c(1, 3, 1), y, 25, 5))
})

test_that("a team without room for its threads' stacks ends in a result or an R error", {
  # 30 MB beyond a loaded session: the drawn batches take about 13 MB of it,
  # and every thread's stack 8 MB (until this was checked, R ended with
  # "Thread creation failed").
  call <- "{ options(Tovl.threads = 4); simulate_null(diag(200), 1:8, 2e4) }"
  limited <- outcome_in_limited_process(call, extra_mb = 30)
  expect_identical(limited$status, 0L)
  outcome <- limited$outcome
  if (!inherits(outcome$value, "error")) {
    expected <- outcome_with(function() simulate_null(diag(200), 1:8, 2e4),
                             threads = 1, seed = 1)
    expect_identical(outcome$value, expected$value)
    expect_identical(outcome$state, expected$state)
  }
})
