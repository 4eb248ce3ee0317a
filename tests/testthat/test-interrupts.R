# Ctrl-C during a long call, in a child R process: R's interrupt condition
# is signalled, the draws made stay consumed, and the session works on.

# Starts `call` (R code text) in a child R with `threads` threads, sends
# SIGINT once it runs, and returns the lines it printed.
interrupted_child <- function(call, threads) {
  lines <- start_child_r(c(
    "library(Tovl)",
    sprintf("options(Tovl.threads = %d); set.seed(1); before <- .Random.seed", threads),
    "cat('ready', Sys.getpid(), '\\n')",
    sprintf("got <- tryCatch(%s, interrupt = function(e) class(e)[1])", call),
    "cat('outcome:', got[1], '\\n')",
    "cat('draws consumed:', !identical(.Random.seed, before), '\\n')",
    "x <- .Call('Tovl_calcT0sim', diag(2), matrix(1), 3L, PACKAGE = 'Tovl')",
    "cat('then:', dim(x$T0), '\\n')",
    "cat('exit\\n')"))
  ready <- grep("^ready ", wait_for_line(lines, "^ready "), value = TRUE)
  pid <- as.integer(sub("^ready (\\d+).*", "\\1", ready[1]))
  if (is.na(pid)) return(lines())
  # A child that did not finish is not left running.
  on.exit(if (!any(lines() == "exit")) tools::pskill(pid, tools::SIGKILL))
  Sys.sleep(1)  # well inside the call, which runs for minutes otherwise
  tools::pskill(pid, tools::SIGINT)
  wait_for_line(lines, "^(exit|Error)")
}

test_that("a .Call and a .C routine stop on SIGINT and leave R usable", {
  calls <- c(
    paste(".Call('Tovl_calcT0sim', diag(300), matrix(c(0, 1, 2)), 5000000L,",
          "PACKAGE = 'Tovl')"),
    "shuffle_null(matrix(rnorm(20 * 2000), 20), rnorm(2000), c(1, 2, Inf), 2e6)",
    "bootstrap_null(matrix(rnorm(20 * 2000), 20), runif(2000), c(1, 2, Inf), 2e6)",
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
  skip_under_checkers()
  lines <- start_child_r(c(
    "library(Tovl)",
    "ok <- tryCatch({ future::plan(future::multisession, workers = 2); TRUE },",
    "               error = function(e) FALSE)",
    "if (!ok) { cat('no workers\\n'); quit(save = 'no') }",
    "cat('pid', Sys.getpid(), '\\n')",
    "slow <- function(x, ...) { Sys.sleep(if (x == 0) 0 else 30); x }",
    "for (i in 1:20) {",
    "  cat('scanning', i, '\\n')",
    "  tryCatch(Tovl:::run_sets(list(a = 1, b = 2, c = 3), 1, TRUE, slow),",
    "           interrupt = function(e) NULL)",
    "  got <- tryCatch(identical(unclass(Tovl:::run_sets(list(a = 0, b = 0), 1, TRUE, slow)),",
    "                            list(a = 0, b = 0)), error = conditionMessage)",
    "  cat('then', i, got, '\\n')",
    "}",
    "cat('exit\\n')"))
  started <- wait_for_line(lines, "^(pid|no workers)")
  if ("no workers" %in% trimws(started)) skip("multisession workers cannot start here")
  pid <- as.integer(sub("^pid (\\d+).*", "\\1", grep("^pid ", started, value = TRUE)[1]))
  skip_if(is.na(pid), "the child R did not start")
  on.exit(if (!any(trimws(lines()) == "exit")) tools::pskill(pid, tools::SIGKILL))
  for (i in 1:20) {
    wait_for_line(lines, paste0("^scanning ", i, " $"))
    Sys.sleep(0.5)  # the scan's futures are out on the workers
    tools::pskill(pid, tools::SIGINT)
  }
  out <- trimws(wait_for_line(lines, "^exit", seconds = 120))
  expect_identical(out[startsWith(out, "then")], paste("then", 1:20, "TRUE"),
                   info = paste(out, collapse = "\n"))
})

test_that("a session that started a child R between forked scans shuts down cleanly", {
  skip_if_not(future::supportsMulticore())
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf(".libPaths(c('%s', .libPaths())); library(Tovl)", dirname(find.package("Tovl"))),
    "options(Tovl.progress = FALSE)",
    sprintf("source('%s')", normalizePath(test_path("helper-interrupts.R"))),
    "scan <- function() Tovl:::run_sets(list(a = 1, b = 2), 2, TRUE, function(x, ...) x)",
    "invisible(scan())",
    "invisible(wait_for_line(start_child_r(\"cat('exit\\\\n')\"), '^exit$'))",
    "invisible(scan())",
    "cat('done\\n')"), script)
  # In the foreground, as make test runs: R's shutdown then reports workers
  # it could not reap.
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
                 stderr = TRUE, timeout = 120)
  expect_identical(out, "done")
})
