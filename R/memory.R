# Memory requests: how much each compiled routine and high-level test holds
# for its counts, how much this process may use, and the refusal of a call
# that cannot fit, before anything is allocated. A call past physical memory
# is otherwise killed by the kernel after running for minutes.

#' Doubles held at the peak of a call, by routine, for `n` draws or
#' permutations and `n_stat` statistics each; the other arguments are the
#' sizes of the inputs, whose converted copies and one draw's working
#' matrices do not grow with `n`. These follow what the routines hold:
#' change them here when a routine's scratch changes. The batches
#' of drawn values and the team's workspaces take at most
#' `batch_bytes + team_bytes` of [compiled_limits()] whatever `n`, and are
#' left out; what grows with `n` beyond the tables is the
#' counting team's sorted copies of a column, counted by
#' [counting_doubles()].
#' @noRd
peak_doubles <- list(
  # R_alloc scratch: one statistic per permutation and the scores.
  get_pv = function(n, m) as.double(n) + m,
  # R_alloc scratch: two n x n_stat tables, the observed p-values, the
  # scores, and the per-permutation minima, which the first counting thread
  # sorts into beside the other threads' copies.
  get_pvs = function(n, n_stat, m) 2 * n * n_stat + n_stat + m + counting_doubles(n, n_stat),
  # T0 and the R matrix it is copied into; the factor, Z, U and |U|.
  calcT0sim = function(n, n_stat, k) 2 * n * n_stat + as.double(k) * k + 3 * k,
  # T0 and its R copy; left and y converted, then per permutation the order
  # pairs, the permuted y, the product and its magnitudes.
  calcT0 = function(n, n_stat, r, n_rows, m) {
    2 * n * n_stat + as.double(r) * n_rows + 2 * as.double(n_rows) * m +
      n_rows + 2 * as.double(r) * m
  },
  # shuffle_null() and bootstrap_null(): T0, made as the R matrix returned;
  # left and the subject values converted, left packed in tiles of eight
  # rows, and the shuffled copy.
  resampled = function(n, n_stat, m, n_subjects) {
    as.double(n) * n_stat + (2 * as.double(m) + 7) * n_subjects + 2 * as.double(n_subjects)
  },
  # T0, then per simulation its smallest count and the counting team's
  # sorted columns; left and right converted, the normals and the products
  # of one simulation (the sizes of the groups' matrices, 0 when not yet
  # known).
  calcT0simM2 = function(n, n_stat, groups = 0, draws = 0, scores = 0) {
    as.double(n) * (n_stat + 1) + counting_doubles(n, n_stat) + as.double(groups) * groups +
      2 * as.double(draws) * scores + as.double(groups) * draws +
      3 * as.double(groups) * scores
  },
  # The tail estimator: per draw its magnitudes, log weight, weight and
  # block, for each power the ranked draw, its weight and two running sums,
  # and the first ranking thread's keys and their scratch; the flags of the
  # jackknife's team are left out (a byte a draw).
  tail_draws = function(n, n_stat) (6 * n_stat + 6.5) * as.double(n),
  # The tilted bootstrap: as the tail estimator per draw, and left, the
  # tilted probabilities and the tilts' coefficients converted.
  tilted_draws = function(n, n_stat, m, n_subjects, n_tilts) {
    (6 * n_stat + 6.5) * as.double(n) + (2 * as.double(m) + 7) * n_subjects +
      (as.double(n_subjects) + m + 1) * n_tilts
  },
  # adaptive_test() and adaptive_test_summary(): the null matrix (twice
  # while it is returned) and the rank p-values formed from it, as measured.
  adaptive = function(n, n_stat) (9 + 4 * n_stat) * as.double(n)
)

#' Doubles that the team counting `n_stat` columns of `n` statistics sorts
#' into: one column's copy per thread, the threads beyond the first sharing
#' the team's bytes ([compiled_limits()]), and never more threads than
#' columns (the thread count itself is not known here, so it is taken as
#' large as that allows).
#' @noRd
counting_doubles <- function(n, n_stat) {
  n <- as.double(n)
  if (n == 0) return(0)
  n * min(max(n_stat, 1), 1 + floor(compiled_limits()[["team_bytes"]] / 8 / n))
}

#' The scratch bounds of the compiled routines, read from them once: bytes
#' of the double buffer of drawn batches (`batch_bytes`) and of the team's
#' extra workspaces (`team_bytes`), items per batch (`max_batch_items`) and
#' threads (`max_threads`) at most.
#' @noRd
compiled_limits <- local({
  limits <- NULL
  function() {
    if (is.null(limits)) limits <<- .Call("Tovl_limits", PACKAGE = "Tovl")
    limits
  }
})

#' Bytes this process may use: the machine's physical memory (MemTotal), or
#' the process's address-space limit (RLIMIT_AS) when that is lower, named
#' after which it is; Inf where neither can be read.
#' @noRd
machine_memory <- function() {
  lines <- function(file) tryCatch(readLines(file, warn = FALSE), condition = function(e) "")
  number <- function(x) if (length(x) == 1L && grepl("^[0-9]+$", x)) as.numeric(x) else NA
  total <- grep("^MemTotal:", lines("/proc/meminfo"), value = TRUE)
  total <- sub("^MemTotal:\\s+([0-9]+) kB$", "\\1", total)
  # The soft limit is the second field; "unlimited" sets none.
  soft <- strsplit(grep("^Max address space", lines("/proc/self/limits"), value = TRUE), "\\s{2,}")
  limits <- c(`the machine's physical memory` = number(total) * 1024,
              `the process's address-space limit` = number(vapply(soft, `[`, "", 2L)))
  if (all(is.na(limits))) return(c(unknown = Inf))
  limits[which.min(limits)]
}

#' Stops before a call that holds `doubles` doubles at its peak when they
#' do not fit in [machine_memory()], naming the count `name` = `value` that
#' asks for them.
#' @noRd
check_memory <- function(name, value, doubles) {
  needed <- 8 * doubles
  # R alone holds more address space than 64 MiB, so a smaller request
  # passes whatever the limits; not reading them keeps small calls fast.
  if (needed <= 2^26) return(invisible(value))
  available <- machine_memory()
  if (needed > available) {
    stop_arg(name, " = ", format(value, scientific = FALSE), " needs ", gib(needed),
             " of memory, more than ", names(available), " (", gib(available), ")")
  }
  invisible(value)
}

#' Bytes in GiB with one decimal, for messages.
#' @noRd
gib <- function(bytes) sprintf("%.1f GiB", bytes / 2^30)
