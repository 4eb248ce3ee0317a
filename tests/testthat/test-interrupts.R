# Ctrl-C during a long call, in a child R process: R's interrupt condition
# is signalled, the draws made stay consumed, and the session works on.

# Starts `call` (R code text) in a child R with `threads` threads, sends
# SIGINT once it runs, and returns the lines it printed.
interrupted_child <- function(call, threads) {
  skip_if_not_installed("processx")
  code <- sprintf(paste(sep = "\n",
    ".libPaths(c('%s', .libPaths())); library(Tovl)",
    "options(Tovl.threads = %d); set.seed(1); before <- .Random.seed",
    "cat('ready\\n')",
    "got <- tryCatch(%s, interrupt = function(e) class(e)[1])",
    "cat('outcome:', got[1], '\\n')",
    "cat('draws consumed:', !identical(.Random.seed, before), '\\n')",
    "x <- .Call('Tovl_calcT0sim', diag(2), matrix(1), 3L, PACKAGE = 'Tovl')",
    "cat('then:', dim(x$T0), '\\n')"),
    dirname(find.package("Tovl")), threads, call)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"),
                                 c("-e", code), stdout = "|", stderr = "2>&1")
  on.exit(child$kill())
  lines <- character()
  while (!"ready" %in% lines && child$is_alive()) {
    child$poll_io(5000)
    lines <- c(lines, child$read_output_lines())
  }
  Sys.sleep(1)  # well inside the call, which runs for minutes otherwise
  child$interrupt()
  child$wait(60000)
  c(lines, child$read_all_output_lines())
}

test_that("a .Call and a .C routine stop on SIGINT and leave R usable", {
  calls <- c(
    paste(".Call('Tovl_calcT0sim', diag(300), matrix(c(0, 1, 2)), 5000000L,",
          "PACKAGE = 'Tovl')"),
    paste(".C('R_get_pvs', rnorm(500 * 20), double(2), c(1, 2), rnorm(500),",
          "2L, 500L, 20L, 5000000L, 500L, out = double(3), PACKAGE = 'Tovl')")
  )
  for (call in calls) {
    for (threads in c(1, 2)) {
      out <- interrupted_child(call, threads)
      expect_true("outcome: interrupt " %in% out, info = paste(out, collapse = "\n"))
      expect_true("draws consumed: TRUE " %in% out)
      expect_true("then: 3 1 " %in% out)
    }
  }
})

test_that("a scan interrupted on multisession workers leaves the plan ready for the next", {
  skip_if_not_installed("processx")
  code <- sprintf(paste(sep = "\n",
    ".libPaths(c('%s', .libPaths())); library(Tovl)",
    "ok <- tryCatch({ future::plan(future::multisession, workers = 2); TRUE },",
    "               error = function(e) FALSE)",
    "if (!ok) { cat('no workers\\n'); quit(save = 'no') }",
    "slow <- function(x, ...) { Sys.sleep(if (x == 0) 0 else 30); x }",
    "for (i in 1:20) {",
    "  cat('scanning', i, '\\n')",
    "  tryCatch(Tovl:::run_sets(list(a = 1, b = 2, c = 3), 1, TRUE, slow),",
    "           interrupt = function(e) NULL)",
    "  got <- tryCatch(identical(unclass(Tovl:::run_sets(list(a = 0, b = 0), 1, TRUE, slow)),",
    "                            list(a = 0, b = 0)), error = conditionMessage)",
    "  cat('then', i, got, '\\n')",
    "}"),
    dirname(find.package("Tovl")))
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", code),
                                 stdout = "|", stderr = "2>&1")
  on.exit(child$kill())
  lines <- character()
  for (i in 1:20) {
    while (!paste("scanning", i) %in% trimws(lines) && child$is_alive()) {
      child$poll_io(5000)
      lines <- c(lines, child$read_output_lines())
    }
    if ("no workers" %in% lines) skip("multisession workers cannot start here")
    Sys.sleep(0.5)  # the scan's futures are out on the workers
    child$interrupt()
  }
  child$wait(120000)
  lines <- trimws(c(lines, child$read_all_output_lines()))
  expect_identical(lines[startsWith(lines, "then")], paste("then", 1:20, "TRUE"),
                   info = paste(lines, collapse = "\n"))
})
