# The scan runner's settings as one option object, scan_control(): what a
# failed set does, the per-set time limit, the checkpoint directory, the
# part of the scan to run and whether progress is printed; and the
# arguments on_error and timeout of the front doors, which it replaces.

#' How a scan runs
#'
#' Settings of the scan runner for the `control` argument of
#' [adaptive_test()], [adaptive_test_summary()], [adaptive_test_grouped()]
#' and [adaptive_test_meta()]. None of them changes a set's result: a scan
#' run in parts, resumed from a checkpoint or on other workers gives the
#' table of an uninterrupted scan with the same seed, bit for bit.
#'
#' @section Checkpoints: With `checkpoint = dir`, each block of sets is
#'   written to `dir` as soon as it is done (to a temporary file that is
#'   then renamed, so that a file there is always whole), beside a record
#'   of the scan: its sets, a digest of its genotypes or features, of its
#'   trait, covariates and settings, and its seed (the generator's streams).
#'   The same call after a crash (the R process killed, out of memory, past
#'   its wall time) reads the sets done, runs only the others and returns
#'   the table the uninterrupted scan would have. A checkpoint of another
#'   scan is refused with an error naming what differs. Failed sets are
#'   kept like the others; a set whose worker was lost is run again. The
#'   directory may be removed once the result is saved.
#'
#' @section Parts of a scan: `chunk = c(k, K)` runs only the k-th of K
#'   parts of the sets (in their order, as even as whole sets allow), each
#'   set on the random stream the whole scan would give it. So K jobs of
#'   an array, each with the same seed and its own k, give parts that
#'   [combine_scans()] joins into the whole scan's result, its adjusted
#'   p-values, QQ plot, \eqn{\lambda}{lambda} and genome plot over all the
#'   sets.
#'
#' @section Progress: With `progress = NA` (the default, or the option
#'   `Tovl.progress`), a scan in a non-interactive R process (`Rscript`, a
#'   batch job) prints to the standard error how many sets are done, at
#'   most every 5 seconds and when it ends, as messages of class
#'   "tovl_progress"; an interactive session shows progress through
#'   progressr's handlers ([progressr::with_progress()]), as does a script
#'   that enables them (`options(progressr.enable = TRUE)`). `TRUE` always
#'   prints, `FALSE` never (progressr's signals are sent in any case, and
#'   shown only where its handlers are set).
#'
#' @param on_error `"stop"` (a failed set is an error naming it) or
#'   `"record"` (the set's row records the error).
#' @param timeout `NULL` (no limit) or the seconds a set may take on a
#'   worker before the worker is stopped and the set counted as lost.
#' @param checkpoint `NULL`, or a directory in which the finished sets are
#'   kept, to resume the scan after a crash (created if needed).
#' @param chunk `NULL` (every set), or `c(k, K)`: run the k-th of K parts.
#' @param progress `NA` (print progress when not interactive), `TRUE` or
#'   `FALSE`.
#' @return A "tovl_scan_control" object.
#' @seealso [combine_scans()], `vignette("tovl")` (section "Running on a
#'   cluster").
#' @export
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' sets <- split(colnames(d$G), d$genes)
#' dir <- file.path(tempdir(), "scan-checkpoint")
#' control <- scan_control(checkpoint = dir, progress = FALSE)
#' scan <- adaptive_test(d$y, d$G, d$covariates, n_null = 500, sets = sets,
#'                       control = control)
#' # The same call again reads every set from the checkpoint.
#' set.seed(1)
#' again <- adaptive_test(d$y, d$G, d$covariates, n_null = 500, sets = sets,
#'                        control = control)
#' identical(as.data.frame(scan), as.data.frame(again))
#' unlink(dir, recursive = TRUE)
scan_control <- function(on_error = c("stop", "record"), timeout = NULL, checkpoint = NULL,
                         chunk = NULL, progress = getOption("Tovl.progress", NA)) {
  structure(list(on_error = match.arg(on_error), timeout = check_timeout(timeout),
                 checkpoint = check_checkpoint(checkpoint), chunk = check_chunk(chunk),
                 progress = check_progress(progress)),
            class = "tovl_scan_control")
}

#' @rdname scan_control
#' @param x A "tovl_scan_control" object.
#' @param ... Ignored.
#' @export
print.tovl_scan_control <- function(x, ...) {
  cat("Scan control: a failed set ",
      if (x$on_error == "stop") "stops the scan" else "is recorded in its row",
      "; ", if (is.null(x$timeout)) "no time limit" else
        sprintf("%s seconds per set", format(x$timeout)),
      if (!is.null(x$checkpoint)) sprintf("; checkpoint in %s", x$checkpoint),
      if (!is.null(x$chunk)) sprintf("; part %d of %d", x$chunk[1L], x$chunk[2L]),
      "; progress ", if (is.na(x$progress)) "printed when not interactive" else
        if (x$progress) "printed" else "not shown",
      "\n", sep = "")
  invisible(x)
}

#' The control of a front door's scan: `control`, checked, with the
#' arguments `on_error` and `timeout` that it replaces put in when given
#' (with a message saying so).
#' @noRd
scan_control_of <- function(control, on_error = NULL, timeout = NULL) {
  if (!inherits(control, "tovl_scan_control")) {
    stop_arg("control must be a scan_control() object")
  }
  old <- Filter(Negate(is.null), list(on_error = on_error, timeout = timeout))
  if (length(old) == 0L) {
    return(do.call(scan_control, unclass(control)))
  }
  message(sprintf("%s: give %s to scan_control() instead (control = scan_control(%s))",
                  paste(names(old), collapse = " and "),
                  if (length(old) > 1L) "them" else "it",
                  paste0(names(old), " = ...", collapse = ", ")))
  # on_error's old default was the vector of its choices.
  if (!is.null(old$on_error)) old$on_error <- match.arg(old$on_error, c("stop", "record"))
  do.call(scan_control, utils::modifyList(unclass(control), old))
}

#' The per-set time limit of a scan: `NULL` for none, or seconds.
#' @noRd
check_timeout <- function(timeout) {
  if (is.null(timeout)) return(NULL)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0) {
    stop_arg("timeout must be NULL or a positive number of seconds")
  }
  as.double(timeout)
}

#' The checkpoint directory: `NULL` or one path, made absolute so that a
#' worker or a later call in another directory finds the same one.
#' @noRd
check_checkpoint <- function(checkpoint) {
  if (is.null(checkpoint)) return(NULL)
  if (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
      !nzchar(checkpoint)) {
    stop_arg("checkpoint must be NULL or the path of a directory")
  }
  normalizePath(checkpoint, mustWork = FALSE)
}

#' The part of a scan to run: `NULL` or `c(k, K)` with 1 <= k <= K.
#' @noRd
check_chunk <- function(chunk) {
  if (is.null(chunk)) return(NULL)
  if (!is.numeric(chunk) || length(chunk) != 2L || anyNA(chunk) || any(chunk != round(chunk)) ||
      chunk[2L] < 1 || chunk[1L] < 1 || chunk[1L] > chunk[2L]) {
    stop_arg("chunk must be c(k, K): the k-th of K parts, with 1 <= k <= K")
  }
  as.integer(chunk)
}

#' Whether progress is printed: `NA` (when not interactive), `TRUE` or
#' `FALSE`.
#' @noRd
check_progress <- function(progress) {
  if (!is.logical(progress) || length(progress) != 1L) {
    stop_arg("progress must be NA, TRUE or FALSE")
  }
  progress
}
