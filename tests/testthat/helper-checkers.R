# The sanitizer builds (TOVL_SANITIZED set) instrument the compiled code
# only. Tests that spend their time in R, in futures and in child processes,
# running no compiled code or only paths other tests cover, skip there.
skip_under_checkers <- function() {
  skip_if(nzchar(Sys.getenv("TOVL_SANITIZED")), "no compiled code of its own to check")
}
