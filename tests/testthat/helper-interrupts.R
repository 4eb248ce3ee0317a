# Child R sessions for the interrupt tests, started through the shell and
# not as child processes of this session: a helper that installs its own
# SIGCHLD handler (as processx does) leaves the forked workers of later scans
# unreaped, and R then fails to shut them down at exit.

# Runs the R code `code` (lines) in a child Rscript whose output goes to a
# file; returns a function giving the lines printed so far.
start_child_r <- function(code) {
  out <- tempfile()
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c('%s', .libPaths()))", dirname(find.package("Tovl"))),
               code), script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = out, stderr = out,
          wait = FALSE)
  function() if (file.exists(out)) readLines(out, warn = FALSE) else character()
}

# Waits until a line printed, `lines()`, matches `pattern`, at most `seconds`.
wait_for_line <- function(lines, pattern, seconds = 60) {
  deadline <- Sys.time() + seconds
  while (!any(grepl(pattern, lines())) && Sys.time() < deadline) Sys.sleep(0.1)
  invisible(lines())
}
