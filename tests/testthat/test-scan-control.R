# scan_control(): the scan exports take the runner's settings as one
# object; their old arguments on_error and timeout still work, with a
# message naming the new home, and give the same scan.

test_that("on_error and timeout given to the exports move to scan_control() with a message", {
  d <- tovl_example
  sets <- split(colnames(d$G), d$genes)
  scan <- function(...) {
    set.seed(2)
    adaptive_test(d$y, d$G, d$covariates, n_null = 100, sets = sets, ...)
  }
  wanted <- scan(control = scan_control(on_error = "record", timeout = 60))
  expect_message(old <- scan(on_error = "record", timeout = 60),
                 "on_error and timeout: give them to scan_control() instead", fixed = TRUE)
  expect_identical(old, wanted)
  expect_message(scan(on_error = c("stop", "record")), "on_error: give it to scan_control()",
                 fixed = TRUE)
  U <- list(a = c(1, 2), b = c(0.5, -1))
  V <- list(a = diag(2), b = diag(2))
  set.seed(3)
  wanted <- adaptive_test_summary(U, V, n_null = 50, control = scan_control(timeout = 9))
  set.seed(3)
  expect_message(old <- adaptive_test_summary(U, V, n_null = 50, timeout = 9), "timeout: give it")
  expect_identical(old, wanted)
  refused <- list(
    list(args = list(on_error = "skip"), says = "'arg' should be one of"),
    list(args = list(timeout = 0), says = "timeout must be NULL or a positive number"),
    list(args = list(checkpoint = c("a", "b")), says = "checkpoint must be NULL or the path"),
    list(args = list(chunk = c(0, 2)), says = "chunk must be c(k, K)"),
    list(args = list(chunk = 1.5), says = "chunk must be c(k, K)"),
    list(args = list(progress = "yes"), says = "progress must be NA, TRUE or FALSE")
  )
  for (case in refused) {
    expect_error(do.call(scan_control, case$args), case$says, fixed = TRUE)
  }
  expect_error(scan(control = list(on_error = "record")),
               "control must be a scan_control() object", fixed = TRUE)
  expect_output(print(scan_control(checkpoint = "ck", chunk = c(2, 5), progress = FALSE)),
                "part 2 of 5; progress not shown", fixed = TRUE)
})
