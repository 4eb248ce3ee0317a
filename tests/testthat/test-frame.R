# The entry frame shared by the .Call entry points: the order in which it
# converts arguments, the counts it refuses, failures with R's own functions
# masked, long jumps out of a call, and the garbage collector's torture mode.

sim <- function(factor, powers, n_sim) {
  .Call("Tovl_calcT0sim", factor, powers, n_sim, PACKAGE = "Tovl")
}

# Per entry point: valid arguments, the position and name of the count, and
# calls with several bad arguments whose error is the one of the last bad
# argument, because the conversion runs from the last argument to the first.
m <- diag(2)
entries <- list(
  Tovl_calcT0sim = list(
    good = list(m, matrix(1), 1L), count = 3, count_name = "n_sim",
    last_bad_wins = list(
      list(list(1:3, "x", NULL), "expecting a single value",
           "Rcpp::not_compatible"),
      list(list(1:3, "x", 1L), "not a matrix", "Rcpp::not_a_matrix"),
      list(list(1:3, matrix("x"), 1L), "not compatible with requested type",
           "Rcpp::not_compatible")
    )),
  Tovl_calcT0 = list(
    good = list(m, m, matrix(1), 1L), count = 4, count_name = "n_perm",
    last_bad_wins = list(
      list(list(1:3, 1:3, 1:3, NULL), "expecting a single value",
           "Rcpp::not_compatible"),
      list(list(1:3, 1:3, matrix("a"), 1L),
           "not compatible with requested type", "Rcpp::not_compatible"),
      list(list(1:3, matrix("a"), matrix(1), 1L),
           "not compatible with requested type", "Rcpp::not_compatible"),
      list(list(1:3, m, matrix(1), 1L), "not a matrix", "Rcpp::not_a_matrix")
    )),
  Tovl_calcT0simM2 = list(
    good = list(m, m, matrix(1), matrix(1), 1L, 0L, matrix(1)), count = 5,
    count_name = "n_sim",
    last_bad_wins = list(
      list(list(1, 1, 1, 1, NULL, NULL, 1), "not a matrix",
           "Rcpp::not_a_matrix"),
      list(list(1, 1, 1, 1, NULL, NULL, m), "expecting a single value",
           "Rcpp::not_compatible"),
      list(list(1, 1, 1, 1, NULL, "1", m), "not compatible with requested type",
           "Rcpp::not_compatible"),
      list(list(1, 1, 1, 1, NULL, 0L, m), "expecting a single value",
           "Rcpp::not_compatible"),
      list(list(1, 1, 1, 1, 2L, 0L, m), "not a matrix", "Rcpp::not_a_matrix"),
      list(list(1, 1, 1, matrix("a"), 2L, 0L, m),
           "not compatible with requested type", "Rcpp::not_compatible"),
      list(list(1, 1, matrix("a"), m, 2L, 0L, m),
           "not compatible with requested type", "Rcpp::not_compatible"),
      list(list(1, matrix("a"), m, m, 2L, 0L, m),
           "not compatible with requested type", "Rcpp::not_compatible"),
      list(list(1, m, m, m, 2L, 0L, m), "not a matrix", "Rcpp::not_a_matrix")
    ))
)

call_entry <- function(entry, args) {
  do.call(.Call, c(list(entry), args, PACKAGE = "Tovl"))
}

# The failure of `call` (a function without arguments), which must leave the
# generator untouched.
failure_before_any_draw_of <- function(call, info = NULL) {
  set.seed(4)
  before <- .Random.seed
  failure <- failure_of(call())
  expect_identical(.Random.seed, before, info = info)
  failure
}

# The failure of `entry` on `args`, which must leave the generator untouched.
failure_before_any_draw <- function(entry, args) {
  failure_before_any_draw_of(function() call_entry(entry, args), entry)
}

test_that("arguments are converted from the last to the first", {
  for (entry in names(entries)) for (case in entries[[entry]]$last_bad_wins) {
    expect_failure(failure_before_any_draw(entry, case[[1]]), case[[2]],
                   case[[3]])
  }
})

test_that("a negative or NA count is refused before anything is drawn", {
  for (entry in names(entries)) for (n in list(-1L, -5, NA_integer_, NA)) {
    args <- entries[[entry]]$good
    args[[entries[[entry]]$count]] <- n
    expect_failure(failure_before_any_draw(entry, args),
                   paste(entries[[entry]]$count_name, "must not be negative"),
                   "std::invalid_argument")
  }
})

test_that("functions masking R's own in the global environment change no failure", {
  failing <- list(
    count = function() sim(diag(2), matrix(1), -1L),
    conversion = function() sim(1:3, matrix(1), 1L),
    armadillo = function() sim(matrix(1, 3, 4), matrix(1), 2L)
  )
  masks <- list(stop = function(...) NULL, simpleError = function(...) NULL,
                sys.calls = function() stop("masked sys.calls"))
  for (call in names(failing)) for (mask in names(masks)) {
    expected <- failure_of(failing[[call]]())
    assign(mask, masks[[mask]], envir = globalenv())
    got <- tryCatch(failure_of(failing[[call]]()),
                    finally = rm(list = mask, envir = globalenv()))
    expect_identical(got, expected, info = paste(call, "with", mask, "masked"))
  }
})

test_that("a warning turned into an error leaves the frame cleanly", {
  withr_options <- options(warn = 2)
  on.exit(options(withr_options))
  expect_error(sim(diag(2), matrix(1), 1e10), "NAs introduced by coercion")
  options(withr_options)
  # The generator scope was left: the next call loads and saves the state.
  after_call <- state_after(3, sim(diag(2), matrix(1), 4L))
  expect_identical(after_call, state_after(3, replicate(4, ref_normal_fill(2))))
})

test_that("repeated long jumps free the converted matrices", {
  big_powers <- matrix(1, 2e6, 1)  # 16 MB converted before the factor
  complex_factor <- matrix(1i, 2, 2)
  # A compact sequence behind a dim wrapper: its doubles, 100 MB more than
  # R's whole vector heap, are made only when its data is read, which the
  # vector limit below makes fail.
  side <- ceiling(sqrt((vector_heap_mb() + 100) * 2^20 / 8))
  compact_factor <- as.double(seq_len(side^2))
  dim(compact_factor) <- c(side, side)
  jumps <- list(
    # long jump, repetitions, growth allowed (MB)
    coercion_warning = list(function() {
      tryCatch(sim(complex_factor, big_powers, 1L), warning = function(w) NULL)
    }, 100, 200),
    failed_expansion = list(function() {
      limit_vector_heap(10)
      on.exit(mem.maxVSize(Inf))
      tryCatch(sim(compact_factor, big_powers, 1L), error = function(e) e)
    }, 20, 150)
  )
  for (name in names(jumps)) {
    jump <- jumps[[name]][[1]]
    jump()
    gc()
    before <- resident_mb()
    for (i in seq_len(jumps[[name]][[2]])) jump()
    gc()
    expect_lt(resident_mb() - before, jumps[[name]][[3]], label = name)
  }
  expect_match(conditionMessage(jumps$failed_expansion[[1]]()),
               "vector memory exhausted")
  after_call <- state_after(5, sim(diag(2), matrix(2), 3L))
  expect_identical(after_call, state_after(5, replicate(3, ref_normal_fill(2))))
})

test_that("results and failures are the same under gctorture", {
  calls <- list(
    function() sim(diag(3) + 0.25, matrix(c(0, 1, 2)), 3L),
    function() sim(matrix(1:4, 2), matrix(c(3, 0)), 2.9),
    function() sim(1:3, matrix(1), 1L),
    function() sim(diag(2), matrix(1), "a"),
    function() sim(matrix(1, 2, 3), matrix(1), 2L),
    function() .Call("Tovl_calcT0", matrix(1:6 / 7, 2), matrix(c(3, 1, 4)),
                     matrix(c(0, 2)), 3L, PACKAGE = "Tovl"),
    function() .Call("Tovl_calcT0", diag(2), matrix(1, 3), matrix(1), 1L,
                     PACKAGE = "Tovl"),
    function() .Call("Tovl_calcT0simM2", diag(2) + 0.5, matrix(1:6 / 6, 3),
                     matrix(c(0, 2)), matrix(c(1, 2)), 4L, 0L,
                     matrix(c(1, 2, 3, 4), 1), PACKAGE = "Tovl"),
    function() .Call("Tovl_calcT0simM2", diag(2), matrix(1, 3), matrix(1),
                     matrix(0, 0, 1), 2L, 0L, matrix(1), PACKAGE = "Tovl")
  )
  outcome <- function(call) {
    set.seed(17)
    value <- tryCatch(call(), error = function(e) e)
    list(value = value, state = .Random.seed)
  }
  for (call in calls) {
    quietly <- function() { out <- NULL; capture.output(out <- outcome(call)); out }
    plain <- quietly()
    gctorture(TRUE)
    tortured <- quietly()
    gctorture(FALSE)
    expect_identical(tortured, plain)
  }
})

test_that("an R allocation failure while the result is built unwinds cleanly", {
  # T0 of 13 draws x codes in R: 100 MB more than R's whole vector heap.
  powers <- matrix(2, ceiling((vector_heap_mb() + 100) * 2^20 / (13 * 8)), 1)
  exhausted <- function() {
    limit_vector_heap(10)
    on.exit(mem.maxVSize(Inf))
    tryCatch(sim(diag(1), powers, 13L), error = function(e) e)
  }
  set.seed(21)
  failure <- exhausted()
  expect_match(conditionMessage(failure), "vector memory exhausted")
  # The draws made before the failure were saved.
  expect_identical(.Random.seed, state_after(21, replicate(13, ref_normal_fill(1))))
  gc()
  before <- resident_mb()
  for (i in 1:10) exhausted()
  gc()
  expect_lt(resident_mb() - before, 300)
})

test_that("the .C entry points fail through the same frame as the .Call ones", {
  x <- matrix(1:6 / 7, 3)
  engines <- list(
    R_get_pv = function() call_get_pv(x, 1, 1:3, 4),
    R_get_pvs = function() call_get_pvs(x, c(1, 2), c(0, 2), 1:3, 4, 3),
    R_get_pvs2 = function() call_get_pvs(x, c(1, 2), c(0, 2), 1:3, 4, 3, divisors = 1:2),
    Tovl_calcT0sim = function() sim(diag(2), matrix(1), 4L)
  )
  for (name in names(engines)) {
    old <- options(Tovl.threads = 0)
    failure <- failure_before_any_draw_of(engines[[name]])
    options(old)
    expect_failure(failure, paste("options(Tovl.threads) must be a whole number from 1 to",
                                  "1024; set it to one, or to NULL for the default"),
                   "std::invalid_argument")
  }
  # R's own allocation failure passes the frame as R's error, and the
  # generator scope is left: the next call loads and saves the state.
  expect_error(call_get_pv(x, 1, 1:3, -1), "cannot allocate memory block", fixed = TRUE)
  after_call <- state_after(8, call_get_pv(x, 1, 1:3, 4))
  expect_identical(after_call, state_after(8, runif(12)))
})
