# Ctrl-C during a long call, in a child R process: R's interrupt condition
# is signalled, the draws made stay consumed, and the session works on.

# Starts `call` (R code text) in a child R with `threads` threads, sends
# SIGINT once it runs, and returns the lines it printed. The child is started
# through the shell, not as a child process of this session: a helper that
# installs its own SIGCHLD handler would leave the forked workers of later
# scans unreaped, and R would then fail to shut them down at exit.
interrupted_child <- function(call, threads) {
  out <- tempfile()
  on.exit(unlink(out))
  code <- sprintf(paste(sep = "\n",
    ".libPaths(c('%s', .libPaths())); library(Tovl)",
    "options(Tovl.threads = %d); set.seed(1); before <- .Random.seed",
    "cat('ready', Sys.getpid(), '\\n')",
    "got <- tryCatch(%s, interrupt = function(e) class(e)[1])",
    "cat('outcome:', got[1], '\\n')",
    "cat('draws consumed:', !identical(.Random.seed, before), '\\n')",
    "x <- .Call('Tovl_calcT0sim', diag(2), matrix(1), 3L, PACKAGE = 'Tovl')",
    "cat('then:', dim(x$T0), '\\n')",
    "cat('exit\\n')"),
    dirname(find.package("Tovl")), threads, call)
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(code, script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = out, stderr = out,
          wait = FALSE)
  lines <- function() if (file.exists(out)) readLines(out, warn = FALSE) else character()
  wait_for <- function(pattern, seconds) {
    deadline <- Sys.time() + seconds
    while (!any(grepl(pattern, lines())) && Sys.time() < deadline) Sys.sleep(0.1)
  }
  wait_for("^ready ", 60)
  pid <- as.integer(sub("^ready (\\d+).*", "\\1", grep("^ready ", lines(), value = TRUE)[1]))
  if (is.na(pid)) return(lines())
  # A child that did not finish is not left running.
  on.exit(if (!any(lines() == "exit")) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(1)  # well inside the call, which runs for minutes otherwise
  tools::pskill(pid, tools::SIGINT)
  wait_for("^(exit|Error)", 60)
  lines()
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
