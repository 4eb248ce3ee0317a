# Running one test per feature set, on several processes, with results that
# do not depend on how many there are: every set has its own random stream.

#' `fun(jobs[[1]])` for a single set; for a scan, `fun` on every job, job i
#' on the i-th "L'Ecuyer-CMRG" stream, as a "tovl_scan".
#' @noRd
run_sets <- function(jobs, cores, is_scan, fun) {
  cores <- check_count(cores, "cores", min = 1)
  if (!is_scan) return(fun(jobs[[1L]]))
  streams <- set_streams(length(jobs))
  # With one core mclapply runs in this process, and every job sets the
  # generator; the caller's state (after the seed draw) comes back at the end.
  caller <- generator_state()
  on.exit(restore_generator(caller), add = TRUE)
  results <- parallel::mclapply(seq_along(jobs), function(i) {
    assign(".Random.seed", streams[[i]], envir = globalenv())
    tryCatch(naming_warnings(fun(jobs[[i]]), i, names(jobs)[i]), error = function(e) e)
  }, mc.cores = cores, mc.preschedule = TRUE, mc.set.seed = FALSE)
  for (i in seq_along(results)) {
    if (inherits(results[[i]], "error")) {
      stop(sprintf("feature set %d (%s): %s", i, names(jobs)[i],
                   conditionMessage(results[[i]])), call. = FALSE)
    }
  }
  structure(stats::setNames(results, names(jobs)), class = "tovl_scan")
}

#' Evaluates `expr`, its warnings re-issued with the set they concern.
#' @noRd
naming_warnings <- function(expr, i, name) {
  withCallingHandlers(expr, warning = function(w) {
    warning(sprintf("feature set %d (%s): %s", i, name, conditionMessage(w)), call. = FALSE)
    invokeRestart("muffleWarning")
  })
}

#' `n` independent "L'Ecuyer-CMRG" generator states, seeded by one number
#' drawn from the caller's generator (which advances by that one draw).
#' @noRd
set_streams <- function(n) {
  seed <- sample.int(.Machine$integer.max, 1L)
  caller <- generator_state()
  on.exit(restore_generator(caller), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(seed)
  streams <- vector("list", n)
  state <- get(".Random.seed", envir = globalenv())
  for (i in seq_len(n)) {
    streams[[i]] <- state
    state <- parallel::nextRNGStream(state)
  }
  streams
}

#' The generator kinds and state of the session (which has drawn already).
#' @noRd
generator_state <- function() {
  list(kind = RNGkind(), seed = get(".Random.seed", envir = globalenv()))
}

#' Puts back what [generator_state()] saved.
#' @noRd
restore_generator <- function(state) {
  # Restoring a "Rounding" sample kind warns; it was the caller's choice.
  suppressWarnings(RNGkind(state$kind[1L], state$kind[2L], state$kind[3L]))
  assign(".Random.seed", state$seed, envir = globalenv())
}
