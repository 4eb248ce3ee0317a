# Scans: a runner of one function per feature set as futures on the
# user's future plan, in blocks of sets, each set on its own random
# stream so that results do not depend on the plan or the number of
# workers; progress through progressr; failures named by set. What a set's
# test is, and how a block of sets is read, the runner leaves to its
# callers (set_test.R, source.R); the stopping rule of the rounds is
# defined here, with the scans it is made for.

#' Early stopping of the null draws
#'
#' A rule for the `stopping` of [adaptive_test()] and the other tests: a
#' set's null statistics are drawn in rounds, the first of `first_round`
#' draws, each later one taking the total `growth` times higher, the last
#' one up to `n_null`. So with the defaults and `n_null = 1e6` the totals
#' are 1,000, 10,000, 100,000 and 1,000,000. By default every scan and
#' every single test that leaves `n_null` unset stops early.
#'
#' @section The rule: After round r, with \eqn{N_r}{N_r} null draws so far,
#'   the p-values are computed from these draws exactly as a test with
#'   `n_null` = \eqn{N_r}{N_r} would. Let \eqn{c_r}{c_r} be the number of
#'   the draws whose smallest p-value is at most the observed one, so that
#'   the counted adaptive p-value is \eqn{P_r = (1 + c_r) / (N_r + 1)}{P_r
#'   = (1 + c_r) / (N_r + 1)}, and \eqn{c'_r \le c_r}{c'_r <= c_r} the
#'   number of them that rank at least as extreme when ties in the smallest
#'   p-value are broken by the next smallest p-values in turn (draws whose
#'   sorted p-values all equal the observed ones count). The set stops when
#'   \eqn{c'_r \ge}{c'_r >=} `hits`; otherwise the next round follows,
#'   until `n_null` draws. The
#'   reported adaptive p-value of a set that stops in round r is
#'   \deqn{p = \min(P_r, a_{r-1}), \quad a_{r-1} = hits / (N_{r-1} +
#'   1),}{p = min(P_r, a[r-1]), a[r-1] = hits / (N[r-1] + 1),} with
#'   \eqn{a_0 = \infty}{a[0] = Inf}: a set that passed the check after
#'   \eqn{N_{r-1}}{N[r-1]} draws had fewer than `hits` draws as extreme
#'   there, and is credited with it. A set that passes the check of its
#'   last round, of \eqn{N_R}{N_R} draws, reports \eqn{\min(P_R,
#'   a_R)}{min(P_R, a_R)} likewise. The result reports
#'   \eqn{N_r}{N_r} as its `n_null`, and its settings name the rule under
#'   "counting" when the bound applied. The per-power p-values are those
#'   of the draws used.
#'
#' @section Why it is valid and calibrated: Under the null, for any fixed
#'   N the untied p-value of the first N draws, \eqn{P'_N = (1 + c'_N) /
#'   (N + 1) \le P_N}{P'_N = (1 + c'_N) / (N + 1) <= P_N}, satisfies
#'   \eqn{P(P'_N \le u) \le u}{P(P'_N <= u) <= u} (the observed data and
#'   the draws are exchangeable, and the order treats them alike), with
#'   equality at u = k / (N + 1) for continuous statistics. A set that does
#'   not stop in round r has \eqn{c'_r < hits}{c'_r < hits}, so \eqn{P'_r
#'   \le a_r}{P'_r <= a_r}. Take a level u
#'   with \eqn{a_r \le u < a_{r-1}}{a_r <= u < a[r-1]}. A set that stopped
#'   before round r reports at least \eqn{\min(P_s, a_{s-1})}{min(P_s,
#'   a[s-1])} with \eqn{P_s \ge P'_s \ge (hits + 1) / (N_s + 1) > a_s \ge
#'   a_{r-1}}{P_s >= P'_s >= (hits + 1) / (N_s + 1) > a_s >= a[r-1]}, above
#'   u. A set that reaches round r reports at most u either by stopping
#'   there with \eqn{P_r \le u}{P_r <= u}, so \eqn{P'_r \le u}{P'_r <= u},
#'   or by going on, and then \eqn{P'_r \le a_r \le u}{P'_r <= a_r <= u}.
#'   So \eqn{\{p \le u\} \subseteq \{P'_r \le u\}}{{p <= u} is within
#'   {P'_r <= u}}, and \eqn{P(p \le u) \le u}{P(p <= u) <= u}; below the
#'   last \eqn{a_R}{a_R}, p is at least the untied p-value of all draws,
#'   \eqn{P'_R}{P'_R}, so valid there too. The bound
#'   is nearly attained: the rejections lost at u are the sets with
#'   \eqn{P'_r \le u}{P'_r <= u} that had stopped before round r, and
#'   since stopping needs `hits` draws as extreme where \eqn{P'_r \le
#'   u}{P'_r <= u} allows about \eqn{u N_{r-1}}{u N[r-1]}, they are few
#'   except for u just below an \eqn{a_{r-1}}{a[r-1]}. At the levels
#'   \eqn{a_r}{a_r} themselves \eqn{P(p \le a_r) = P(c'_r < hits)}{P(p <=
#'   a_r) = P(c'_r < hits)}, the level exactly for continuous statistics:
#'   with the defaults 10 / 1,001 and 10 / 10,001, just below 0.01 and
#'   0.001. Ties are broken only where they decide a check, among the few
#'   draws tied with the observed smallest p-value; a round too large to
#'   hold (streamed) counts them, which stops no later than it may.
#'
#'   Why the ties are broken: the smallest p-values of several powers tie
#'   often (a draw largest in one column ties with a draw largest in
#'   another), so counting ties passes fewer sets than the level. Over 4,000
#'   null matrices of 1,001 draws of the nine powers of five scores (the
#'   design below), the share of draws with fewer than 10 others tied with
#'   or below their smallest p-value is 0.00937 (standard error 0.00001),
#'   against 10 / 1,001 = 0.00999 with the ties broken; the rule counting
#'   ties gave 0.00942 at 0.01 and 0.000955 at 0.001 in a null scan of
#'   200,000 sets. With the ties broken, a null scan of 100,000 sets of the
#'   summary-statistics route (five scores with correlation 0.3, nine
#'   powers, the default rule up to 1e6 draws, no tail estimation;
#'   `data-raw/stopping_calibration.R`, whose CSV is kept beside it) gave
#'   these rejection rates, beside those of the counted p-values
#'   \eqn{P_r}{P_r} of the same draws (the rule before the bound):
#'
#'   | level | 0.05 | 0.01 | 0.005 | 0.002 | 0.001 | 5e-4 |
#'   |---|---|---|---|---|---|---|
#'   | this rule | .0484 | .00974 | .00510 | .00204 | .00107 | .00054 |
#'   | counted alone | .0484 | .00866 | .00510 | .00203 | .00094 | .00054 |
#'   | Monte Carlo s.e. | .0007 | .00031 | .00022 | .00014 | .00010 | .00007 |
#'
#'   They used 1,265 draws per set on average (1,252 when ties were counted:
#'   1.01 times). The reported p-values still count ties, as the rank rule
#'   does: at 1,000 draws of these nine powers that keeps a test of level
#'   0.05 at 0.0494 (the same 4,000 matrices), a hundredth below it.

#'   A stopped p-value rests on about `hits` null draws, so as an estimate
#'   of the p-value it has a relative error of about \eqn{1 /
#'   \sqrt{hits}}{1 / sqrt(hits)}, some 30% at the default 10: enough to
#'   tell that a set is far from significance, which is all a stop
#'   decides. Under the null about 1% of sets go on past the first round.
#'   A test that ends its last round with fewer than `hits` draws as
#'   extreme has a p-value at the floor of its draws: on the simulation and
#'   bootstrap routes it is then estimated by importance sampling
#'   ([importance_sampling()], `tails`), on the permutation route its
#'   printout (and, for a single test, a message) says so. A set estimated
#'   after passing the check of N draws reports at most hits / (N + 1), as
#'   a counted one does.
#'
#'   The rounds of a set continue its random stream: its first N draws are
#'   the same whatever the rounds, so a stopped set's statistics and
#'   per-power p-values equal those of a test with `n_null = N` on the same
#'   stream, and so does its adaptive p-value unless the bound applied.
#' @param hits Number of null draws at least as extreme as the observed
#'   data after which a set stops, at least 1.
#' @param first_round Number of draws in the first round, at least 1.
#' @param growth Factor by which the total grows from round to round, at
#'   least 2.
#' @return A "tovl_stopping" object.
#' @seealso [adaptive_test()]
#' @export
#' @examples
#' early_stopping(hits = 5, first_round = 200)
early_stopping <- function(hits = 10, first_round = 1000, growth = 10) {
  structure(list(hits = check_count(hits, "hits", min = 1),
                 first_round = check_count(first_round, "first_round", min = 1),
                 growth = check_count(growth, "growth", min = 2)),
            class = "tovl_stopping")
}

#' @rdname early_stopping
#' @param x A "tovl_stopping" object.
#' @param ... Ignored.
#' @export
print.tovl_stopping <- function(x, ...) {
  cat(sprintf(paste("Early stopping: rounds of %d draws, then totals %d times",
                    "higher; a set stops after %d null draws at least as extreme\n"),
              x$first_round, x$growth, x$hits))
  invisible(x)
}

#' The stopping rule asked for: "auto" stops early in scans and in a single
#' test that leaves `n_null` to its default (one given `n_null` draws all
#' of them, as it always has), "none" never.
#' @noRd
check_stopping <- function(stopping, is_scan, n_null = NULL) {
  if (inherits(stopping, "tovl_stopping")) {
    # A rule built by hand is checked as early_stopping() checks its own.
    return(early_stopping(stopping$hits, stopping$first_round, stopping$growth))
  }
  if (!is.character(stopping) || length(stopping) != 1L || !stopping %in% c("auto", "none")) {
    stop_arg("stopping must be \"auto\", \"none\" or an early_stopping() rule")
  }
  if (stopping == "auto" && (is_scan || is.null(n_null))) early_stopping() else NULL
}

#' `fun(jobs[[1]])` for a single set; for a scan, `fun(job, report)` on every
#' job, job i on the i-th "L'Ecuyer-CMRG" stream, as a "tovl_scan". `jobs`
#' is a list or the "tovl_sets" of a genotype source. `control` is a
#' [scan_control()]: a set that fails stops the scan with an error naming
#' it (`on_error = "stop"`) or becomes a "tovl_failed_set" (`"record"`);
#' finished sets are kept in and read from its checkpoint; only its chunk's
#' sets run, and the scan of a chunk holds its place in the whole.
#' @noRd
run_sets <- function(jobs, cores, is_scan, fun, control = scan_control()) {
  cores <- check_count(cores, "cores", min = 1)
  # A bad thread setting would fail every set: refuse it once, up front.
  compiled_threads()
  if (!is_scan) {
    if (!is.null(control$chunk)) stop_arg("chunk splits a scan: it needs sets to test")
    if (!is.null(control$checkpoint)) {
      stop_arg("checkpoint keeps the finished sets of a scan: it needs sets to test")
    }
    return(fun(read_block(ship_block(jobs, 1L))[[1L]]))
  }
  labels <- set_labels(jobs)
  streams <- set_streams(length(labels))
  # Sequential plans run the sets in this process, and every set sets the
  # generator; the caller's state (after the seed draw) comes back at the end.
  caller <- generator_state()
  on.exit(restore_generator(caller), add = TRUE)
  part <- chunk_sets(control$chunk, length(labels))
  stamp <- if (!is.null(control$checkpoint) || !is.null(control$chunk)) {
    scan_fingerprint(jobs, labels, fun, streams)
  }
  results <- vector("list", length(labels))
  todo <- part
  record <- NULL
  if (!is.null(control$checkpoint)) {
    kept <- open_checkpoint(control$checkpoint, stamp)
    mine <- kept$at %in% part
    results[kept$at[mine]] <- kept$results[mine]
    todo <- setdiff(part, kept$at)
    if (any(mine)) {
      message(sprintf("Checkpoint %s: %d of %d sets done, running the other %d",
                      control$checkpoint, sum(mine), length(part), length(todo)))
    }
    record <- function(at, values) write_checkpoint(control$checkpoint, at, values)
  }
  if (cores > 1L && length(todo) > 0L) {
    previous <- future::plan(local_plan(), workers = cores)
    on.exit(future::plan(previous), add = TRUE)
  }
  results[todo] <- run_blocks(jobs, labels, streams, fun, control$timeout, todo, record,
                              control$progress)
  for (i in part[vapply(results[part], inherits, NA, "condition")]) {
    named <- set_condition(results[[i]], i, labels[i])
    # A set the filters emptied is a row of the scan, not a failure of it.
    if (control$on_error == "stop" && !inherits(named, "tovl_empty_set")) stop(named)
    results[[i]] <- structure(list(error = conditionMessage(named), class = class(named)),
                              class = "tovl_failed_set")
  }
  scan <- structure(stats::setNames(results[part], labels[part]), class = "tovl_scan")
  if (!is.null(control$chunk)) {
    attr(scan, "chunk") <- list(part = control$chunk[1L], parts = control$chunk[2L],
                                fingerprint = stamp)
  }
  scan
}

#' Forked workers where the platform has them, else background R sessions.
#' @noRd
local_plan <- function() {
  if (future::supportsMulticore()) future::multicore else future::multisession
}

#' The names of the sets of `jobs`: a named list, or sets over a genotype
#' source (source.R).
#' @noRd
set_labels <- function(jobs) UseMethod("set_labels")

#' @noRd
set_labels.default <- function(jobs) names(jobs)

#' The jobs at positions `at`, in the form shipped to a worker.
#' @noRd
ship_block <- function(jobs, at) UseMethod("ship_block")

#' @noRd
ship_block.default <- function(jobs, at) jobs[at]

#' The jobs of a shipped block, as the set function takes them, read on the
#' worker.
#' @noRd
read_block <- function(block) UseMethod("read_block")

#' @noRd
read_block.default <- function(block) block

#' Every set's result (or the condition it failed with), computed in blocks
#' of sets, one future per block, at most one per worker at a time. A block
#' whose worker is lost (killed, out of memory, past the time limit) runs
#' again one set per future on fresh workers, so that the failure falls on
#' the set that caused it; a set lost twice gives the condition of its loss.
#' However the loop ends, it leaves no future of its own on the workers.
#' Only the sets at positions `todo` run; `record(at, results)` is called
#' with the results of each block as it ends (not with those of lost
#' ones); `progress` is [scan_control()]'s.
#' @noRd
run_blocks <- function(jobs, labels, streams, fun, timeout = NULL, todo = seq_along(labels),
                       record = NULL, progress = NA) {
  results <- vector("list", length(labels))
  if (length(todo) == 0L) return(results[todo])
  workers <- future::nbrOfWorkers()
  # A few blocks per worker balance sets that stop late. A batch scheduler
  # has no limit on workers and gets jobs of 25 sets.
  per_worker <- if (is.finite(workers)) ceiling(length(todo) / (4 * workers)) else 25L
  size <- as.integer(max(1, min(block_sets(jobs), per_worker)))
  # Sets of one share group draw from its stream when the test shares its
  # null draws; a block holds sets of one group, so that they share them.
  group <- share_groups(jobs, length(labels))
  whole <- floor(size / max(tabulate(group)))
  blocks <- if (whole > 1) {
    # Small groups: as many whole ones per block as fit.
    split(todo, ceiling(group[todo] / whole))
  } else {
    # Large groups: each in as few blocks of at most `size` as can be, of
    # even sizes.
    unlist(lapply(split(todo, group[todo]), function(at) {
      even <- ceiling(length(at) / ceiling(length(at) / size))
      split(at, ceiling(seq_along(at) / even))
    }), recursive = FALSE, use.names = FALSE)
  }
  # Workers use one compiled-code thread each unless the user set a number.
  threads <- if (workers > 1) getOption("Tovl.threads", 1L)
  signal <- progressr::progressor(steps = length(todo))
  report <- if (print_progress(progress)) progress_printer(length(todo)) else function(n) NULL
  unit <- function(at, retried = FALSE) {
    list(block = ship_block(jobs, at), at = at, labels = labels[at], streams = streams[at],
         groups = group[at], group_streams = streams[match(group[at], group)],
         retried = retried)
  }
  work <- block_worker(fun, threads, signal)
  finished <- 0L
  queue <- lapply(blocks, unit)
  running <- list()
  due <- logical()
  lost <- FALSE
  pool <- start_pool(work, workers)
  if (!is.null(pool)) work <- pooled_work
  on.exit({
    abandon_tasks(running, pool)
    close_pool(pool)
  }, add = TRUE)
  while (length(queue) > 0L || length(running) > 0L) {
    # After a loss the futures still out finish first; then the workers are
    # renewed and the lost sets run again.
    if (lost && length(running) == 0L) {
      renew_workers(pool)
      lost <- FALSE
    }
    while (!lost && length(queue) > 0L && length(running) < workers) {
      running <- c(running, list(launch_task(queue[[1L]], work, timeout)))
      queue <- queue[-1L]
    }
    due <- c(due, rep(TRUE, length(running) - length(due)))
    outcomes <- Map(function(task, now) if (now) poll_task(task), running, due)
    ended <- !vapply(outcomes, is.null, NA)
    for (k in which(ended)) {
      u <- running[[k]]$unit
      if (!inherits(outcomes[[k]], "condition")) {
        results[u$at] <- outcomes[[k]]
        if (!is.null(record)) record(u$at, outcomes[[k]])
        finished <- finished + length(u$at)
        report(finished)
      } else if (u$retried) {
        results[u$at] <- list(outcomes[[k]])
        finished <- finished + length(u$at)
        report(finished)
        lost <- TRUE
      } else {
        queue <- c(queue, lapply(u$at, unit, retried = TRUE))
        lost <- TRUE
      }
    }
    running <- running[!ended]
    due <- if (any(ended)) rep(TRUE, length(running)) else wait_for_tasks(running)
  }
  results[todo]
}

#' Whether a scan prints its progress, by [scan_control()]'s `progress`:
#' `NA` prints in a non-interactive process unless progressr's handlers
#' are enabled there.
#' @noRd
print_progress <- function(progress) {
  if (!is.na(progress)) return(progress)
  enabled <- getOption("progressr.enable", Sys.getenv("R_PROGRESSR_ENABLE", "FALSE"))
  !interactive() && !isTRUE(as.logical(enabled))
}

#' A function of the number of sets done that says it on the standard
#' error (a "tovl_progress" message), at most every 5 seconds and when all
#' `n` are done.
#' @noRd
progress_printer <- function(n) {
  start <- Sys.time()
  last <- start
  function(done) {
    now <- Sys.time()
    if (done < n && difftime(now, last, units = "secs") < 5) return(invisible())
    last <<- now
    elapsed <- as.double(difftime(now, start, units = "secs"))
    text <- sprintf("Scan: %d of %d sets done (%d%%), %s elapsed\n", done, n,
                    as.integer(floor(100 * done / n)), format_elapsed(elapsed))
    message(structure(class = c("tovl_progress", "message", "condition"),
                      list(message = text, call = NULL)))
  }
}

#' Seconds as "12s", "3m 05s" or "2h 07m".
#' @noRd
format_elapsed <- function(seconds) {
  s <- as.integer(round(seconds))
  if (s < 60L) return(sprintf("%ds", s))
  if (s < 3600L) return(sprintf("%dm %02ds", s %/% 60L, s %% 60L))
  sprintf("%dh %02dm", s %/% 3600L, (s %% 3600L) %/% 60L)
}

#' How many sets a block of `jobs` holds at most: 25, or more while their
#' values (genotypes, scores) stay within [block_values()] on average. Each
#' block is one future, whose start and collection cost some milliseconds
#' on forked workers and tens of them on background sessions and clusters,
#' which blocks of 25 small sets would spend more time on than on the sets.
#' @noRd
block_sets <- function(jobs) max(25, share_sets(jobs))

#' How many sets a share group of `jobs` holds: as many as keep their
#' values within [block_values()] on average, at least one, since the sets of
#' a group are held together while they draw.
#' @noRd
share_sets <- function(jobs) {
  values <- mean(set_values(jobs))
  if (!(values > 0)) return(Inf)
  max(1, floor(block_values() / values))
}

#' The share group of each of the `n` sets of `jobs`: runs of
#' [share_sets()] consecutive sets of the whole scan, whatever the plan,
#' the chunk or the sets already done. Tests that share their null draws
#' give a group's sets the stream of its first set.
#' @noRd
share_groups <- function(jobs, n) {
  size <- share_sets(jobs)
  if (!is.finite(size)) size <- n
  as.integer(ceiling(seq_len(n) / size))
}

#' The most values a block (and a share group) holds on average, 2^22
#' doubles (32 MB): small beside a worker's memory, large beside a set of a
#' few variants. The option is for tests and tuning.
#' @noRd
block_values <- function() getOption("Tovl.block_values", 2^22)

#' The number of values of each set of `jobs`: a named list of matrices (or
#' of lists of them), or sets over a genotype source (source.R).
#' @noRd
set_values <- function(jobs) UseMethod("set_values")

#' @noRd
set_values.default <- function(jobs) {
  vapply(jobs, function(job) if (is.list(job)) as.double(sum(lengths(job))) else
    as.double(length(job)), 0)
}

#' The function a worker runs on a block. Made here, not inside
#' [run_blocks()], so that what is shipped with it is only its arguments and
#' not every block of the scan.
#' @noRd
block_worker <- function(fun, threads, progress) {
  force(fun)
  force(threads)
  force(progress)
  function(u) run_block(u, fun, threads, progress)
}

#' The future of one unit, started now, and its time limit (`Inf` without
#' one). A future that cannot be started (its worker lost) is recorded as
#' the condition it failed with.
#' @noRd
launch_task <- function(u, work, timeout) {
  f <- tryCatch(
    future::future(work(u), seed = u$streams[[1L]], lazy = FALSE,
                   globals = list(work = work, u = u)),
    error = function(e) e)
  limit <- if (is.null(timeout)) Inf else timeout * length(u$at)
  list(unit = u, future = f, limit = limit, deadline = Sys.time() + limit)
}

#' The results of a task's sets once its future is resolved, `NULL` while it
#' runs, or the condition of its loss: its worker died, or the time limit
#' passed (the worker is then stopped).
#' @noRd
poll_task <- function(task) {
  f <- task$future
  if (inherits(f, "condition")) return(f)
  ready <- tryCatch(future::resolved(f, timeout = 0), error = function(e) e)
  if (isFALSE(ready)) {
    if (is.infinite(task$limit) || Sys.time() < task$deadline) return(NULL)
    stop_worker(f)
    collect_stopped(f)
    return(errorCondition(sprintf(
      "no result within the time limit of %s seconds per set (timeout); its worker was stopped",
      format(task$limit / length(task$unit$at))), class = "tovl_timeout"))
  }
  if (inherits(ready, "condition")) return(ready)
  tryCatch(future::value(f), error = function(e) e)
}

#' Waits until a worker of the `running` tasks may have sent something (a
#' result, its loss, or progress), at most a tenth of a second, and says
#' which tasks to poll: those whose worker sent something or whose time
#' limit passed, where every task runs on a cluster node and its connection
#' can be waited on; else, after a pause of 5 ms, all. So the session
#' neither spins nor leaves a finished worker idle for long.
#' @noRd
wait_for_tasks <- function(running) {
  connections <- lapply(running, function(task) {
    f <- task$future
    if (inherits(f, "ClusterFuture") && !is.null(f$node)) f$workers[[f$node]]$con
  })
  if (length(connections) == 0L || any(vapply(connections, is.null, NA))) {
    Sys.sleep(0.005)
    return(rep(TRUE, length(running)))
  }
  sent <- tryCatch(socketSelect(connections, timeout = 0.1), error = function(e) TRUE)
  late <- vapply(running, function(task) is.finite(task$limit) && Sys.time() >= task$deadline, NA)
  sent | late
}

#' Leaves no future of an ended loop on the workers (after an interrupt or
#' an error): on workers the plan or the scan's `pool` started, the busy
#' ones are stopped and the plan's workers renewed (the pool is closed
#' after); on a cluster the user made, the futures are waited for.
#' @noRd
abandon_tasks <- function(running, pool = NULL) {
  futures <- Filter(function(f) inherits(f, "Future"), lapply(running, `[[`, "future"))
  if (length(futures) == 0L) return(invisible())
  own <- !is.null(pool) || plan_owns_workers()
  for (f in futures) {
    if (own) stop_worker(f)
    collect_stopped(f)
  }
  if (own && is.null(pool)) renew_workers()
  invisible()
}

#' Kills the process evaluating `f` when it runs on this machine: a forked
#' child (of a future or of the scan's pool), or a background R session of
#' a cluster.
#' @noRd
stop_worker <- function(f) {
  if (inherits(f, "MulticoreFuture")) {
    tools::pskill(f$job$pid, tools::SIGKILL)
  } else if (inherits(f, "ClusterFuture")) {
    node <- f$workers[[f$node]]
    if (!is.null(node$pid)) {
      tools::pskill(node$pid, tools::SIGKILL)
    } else if (isTRUE(parallelly::isLocalhostNode(node))) {
      parallelly::killNode(node, tools::SIGKILL)
    }
  }
  invisible()
}

#' Collects a future given up on, so that its worker counts as free; what
#' it says of having been stopped is no news.
#' @noRd
collect_stopped <- function(f) {
  suppressWarnings(tryCatch(future::value(f), error = function(e) NULL))
  invisible()
}

#' Fresh workers for the scan's `pool` (forked again), or for a cluster
#' plan whose workers the plan started: set again, it stops them and starts
#' new ones. Forked workers and batch jobs are new for every future
#' already.
#' @noRd
renew_workers <- function(pool = NULL) {
  if (!is.null(pool)) {
    fork_pool(pool)
  } else if (inherits(future::plan("next"), "cluster") && plan_owns_workers()) {
    future::plan(future::plan("list"), substitute = FALSE)
  }
  invisible()
}

#' Workers forked once for the scan, fed its blocks: under a multicore
#' plan every future forks the session anew, and each fork's first
#' collection copies the session's heap and its allocations fault in fresh
#' pages (some 80 ms of system time per block). The pool is a cluster of
#' `workers` forked children set as the plan while the scan runs; `work`
#' is left in [pool_tasks] before they fork, so that only the blocks travel
#' to them. `NULL` under any other plan, or with one worker.
#' @noRd
start_pool <- function(work, workers) {
  if (!inherits(future::plan("next"), "multicore") || workers < 2L) return(NULL)
  pool_tasks$work <- work
  pool <- new.env(parent = emptyenv())
  pool$size <- workers
  pool$previous <- future::plan("list")
  # Where the pool's sockets cannot be opened, the plan's own forks run the
  # blocks.
  started <- tryCatch(fork_pool(pool), error = function(e) NULL)
  if (is.null(started)) {
    pool_tasks$work <- NULL
    return(NULL)
  }
  pool
}

#' Forks the pool's workers (stopping those it had) and sets them as the
#' plan; each node knows its process, to be stopped by [stop_worker()].
#' Their sockets send without delay: a future's result goes in several
#' small writes, which TCP would otherwise hold back some 40 ms each, a
#' pause that blocks of small sets cannot hide.
#' @noRd
fork_pool <- function(pool) {
  stop_pool_workers(pool)
  previous <- options(socketOptions = "no-delay")
  on.exit(options(previous), add = TRUE)
  cluster <- parallel::makeForkCluster(pool$size)
  pids <- parallel::clusterCall(cluster, Sys.getpid)
  for (i in seq_along(cluster)) cluster[[i]]$pid <- pids[[i]]
  pool$cluster <- cluster
  future::plan(future::cluster, workers = cluster)
  invisible(pool)
}

#' Stops the pool's workers, if any, whether they still answer or not.
#' @noRd
stop_pool_workers <- function(pool) {
  if (is.null(pool$cluster)) return(invisible())
  for (node in pool$cluster) tools::pskill(node$pid, tools::SIGKILL)
  for (node in pool$cluster) try(close(node$con), silent = TRUE)
  pool$cluster <- NULL
  invisible()
}

#' Ends the scan's pool: its workers stopped, the plan that was set put
#' back.
#' @noRd
close_pool <- function(pool) {
  if (is.null(pool)) return(invisible())
  stop_pool_workers(pool)
  future::plan(pool$previous)
  pool_tasks$work <- NULL
  invisible()
}

#' Where the pool's block function waits for its workers to fork.
#' @noRd
pool_tasks <- new.env(parent = emptyenv())

#' What a future on the pool runs: the block function its worker was forked
#' with. It ships as a reference to the package, not as the function.
#' @noRd
pooled_work <- function(u) pool_tasks$work(u)

#' False when the plan runs on a cluster object the user made, whose
#' workers are not the scan's to stop.
#' @noRd
plan_owns_workers <- function() {
  !inherits(formals(future::plan("next"))$workers, "cluster")
}

#' The sets of one block, each from its own stream; a set that fails gives
#' its condition, and the block goes on.
#' @noRd
run_block <- function(unit, fun, threads, progress) {
  if (!is.null(threads)) {
    previous <- options(Tovl.threads = threads)
    on.exit(options(previous), add = TRUE)
  }
  sets <- tryCatch(read_block(unit$block), error = function(e) e)
  share <- attr(fun, "share")
  if (!is.null(share) && !inherits(sets, "condition")) {
    return(run_shared(unit, sets, share, progress))
  }
  lapply(seq_along(unit$labels), function(k) {
    if (inherits(sets, "condition")) return(sets)
    label <- unit$labels[k]
    report <- function(n) progress(amount = 0, message = sprintf("%s: %d draws", label, n))
    assign(".Random.seed", unit$streams[[k]], envir = globalenv())
    result <- tryCatch(naming_warnings(fun(sets[[k]], report), unit$at[k], label),
                       error = function(e) e)
    progress(message = sprintf("%s done", label))
    result
  })
}

#' The sets of a block whose test shares its null draws: `share(sets,
#' reports, guard)` tests the sets of each share group from the group's
#' stream, `guard(k, expr)` naming set k's warnings and giving its failure
#' as a condition, as for a set alone.
#' @noRd
run_shared <- function(unit, sets, share, progress) {
  results <- vector("list", length(unit$labels))
  for (at in split(seq_along(unit$labels), unit$groups)) {
    labels <- unit$labels[at]
    reports <- lapply(labels, function(label) {
      function(n) progress(amount = 0, message = sprintf("%s: %d draws", label, n))
    })
    guard <- function(k, expr) {
      tryCatch(naming_warnings(expr, unit$at[at[k]], labels[k]), error = function(e) e)
    }
    assign(".Random.seed", unit$group_streams[[at[1L]]], envir = globalenv())
    results[at] <- tryCatch(share(sets[at], reports, guard), error = function(e) list(e))
    for (label in labels) progress(message = sprintf("%s done", label))
  }
  results
}

#' The condition `e` of set i, its message prefixed with the set, its class
#' and other fields kept.
#' @noRd
set_condition <- function(e, i, label) {
  e$message <- sprintf("feature set %d (%s): %s", i, label, conditionMessage(e))
  e$call <- NULL
  e
}

#' Evaluates `expr`, its warnings re-issued with the set they concern, as
#' [set_condition()] names a failure.
#' @noRd
naming_warnings <- function(expr, i, name) {
  withCallingHandlers(expr, warning = function(w) {
    warning(set_condition(w, i, name))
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
