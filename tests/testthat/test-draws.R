# Uniform draws outside the unit interval, from a user-supplied generator:
# never an index outside an array, never a loop without end, but an R
# error naming the generator, after the draws made up to it.

# Runs `expr` with R's generator handing out `u` in order (0.5 once they
# run out); returns the condition or value and the number of draws made.
with_uniforms <- function(u, expr) {
  dll <- fixture_dll("queued_unif.c")
  .C(getNativeSymbolInfo("queue_uniforms", dll), as.double(u), length(u),
     NAOK = TRUE)
  old_kind <- RNGkind()[1]
  RNGkind("user-supplied")
  on.exit(RNGkind(old_kind), add = TRUE)
  value <- NULL
  capture.output(value <- tryCatch(expr, error = function(e) e))
  drawn <- .C(getNativeSymbolInfo("uniforms_drawn", dll), n = 0L)$n
  list(value = value, drawn = drawn)
}

outside <- "uniform generator user-supplied returned %s, outside [0, 1)"

test_that("the shuffles refuse a draw outside [0, 1) with the generator's name", {
  x <- matrix(sin(1:600), 300, 2)
  y <- cos(1:300)
  cases <- list(list(1, "1"), list(1.5, "1.5"), list(-0.25, "-0.25"),
                list(NaN, "NaN"))
  for (case in cases) {
    got <- with_uniforms(c(0.5, case[[1]]),
                         perm_pvalues(x, y, c(1, 2), c(1, 2), 2))
    expect_s3_class(got$value, "error")
    expect_identical(conditionMessage(got$value),
                     sprintf(outside, case[[2]]))
    expect_identical(got$drawn, 2L)
  }
  got <- with_uniforms(1, perm_pvalue(x, y, 1, 3))
  expect_identical(conditionMessage(got$value), sprintf(outside, "1"))
  # Valid draws from the same generator still give the reference's bits.
  expect_identical(
    with_uniforms(c(0.25, 0.999), call_get_pvs(x, c(1, 2), c(1, 2), y, 2, 300))$value,
    with_uniforms(c(0.25, 0.999), ref_get_pvs(x, c(1, 2), c(1, 2), y, 2, 300))$value)
})

test_that("a bad draw in a later batch stops where one thread stops", {
  x <- matrix(sin(1:120), 40, 3)
  y <- cos(1:40)
  u <- c(runif(40 * 23), 1)  # permutation 23 meets the bad value
  for (threads in c(1, 3, 8)) {
    old <- options(Tovl.threads = threads, Tovl.batch_size = 5)
    got <- with_uniforms(u, call_get_pvs(x, c(1, 2), c(1, 0), y, 60, 40))
    options(old)
    expect_identical(conditionMessage(got$value), sprintf(outside, "1"))
    expect_identical(got$drawn, 40L * 23L + 1L)
  }
})

test_that("key draws and the normal fill end after a bounded number of rejections", {
  key_calls <- list(
    function() .Call("Tovl_calcT0", diag(3), matrix(1, 3), matrix(1), 2L,
                     PACKAGE = "Tovl"),
    function() .Call("Tovl_calcT0sim", diag(3), matrix(1), 2L,
                     PACKAGE = "Tovl")
  )
  for (call in key_calls) {
    got <- with_uniforms(rep(1, 1500), call())
    expect_identical(class(got$value)[1], "std::runtime_error")
    expect_identical(conditionMessage(got$value), paste(
      "uniform generator user-supplied returned 1000 values in a row",
      "outside (0, 1)"))
    expect_identical(got$drawn, 1000L)
    got <- with_uniforms(c(0.3, NaN), call())
    expect_identical(conditionMessage(got$value), sprintf(outside, "NaN"))
  }
  # 0.99 makes every pair of the fill land outside the unit circle.
  fills <- list(
    function() .Call("Tovl_calcT0sim", diag(2), matrix(1), 2L, PACKAGE = "Tovl"),
    function() .Call("Tovl_calcT0sim", diag(1), matrix(1), 2L, PACKAGE = "Tovl"),
    function() .Call("Tovl_calcT0simM2", diag(2), diag(2), matrix(1),
                     matrix(1), 3L, 0L, matrix(1), PACKAGE = "Tovl")
  )
  for (call in fills) {
    got <- with_uniforms(rep(0.99, 2500), call())
    expect_identical(conditionMessage(got$value), paste(
      "the normal fill rejected 1000 pairs in a row from uniform generator",
      "user-supplied"))
    expect_identical(got$drawn, 2000L)
  }
})
