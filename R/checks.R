# Argument checks shared by the wrappers and the high-level tests. Each
# stops with a message that names the argument (by default as the call
# wrote it), and returns the value in the form the compiled code takes
# (doubles, 32-bit integers, power codes).

stop_arg <- function(...) stop(paste0(...), call. = FALSE)

#' A count for the compiled code: one whole number in [min, 2^31 - 1].
#' @noRd
check_count <- function(x, name = deparse(substitute(x)), min = 0) {
  if (length(x) == 1L && is.atomic(x) && is.na(x)) stop_arg(name, " must not be NA")
  if (!is.numeric(x) || length(x) != 1L) {
    stop_arg(name, " must be a single number")
  }
  if (is.infinite(x) || x != round(x)) stop_arg(name, " must be a whole number")
  if (x < 0) stop_arg(name, " must not be negative")
  if (x < min) stop_arg(name, " must be at least ", min)
  if (x > .Machine$integer.max) {
    stop_arg(name, " must not exceed ", .Machine$integer.max)
  }
  as.integer(x)
}

#' A single TRUE or FALSE.
#' @noRd
check_flag <- function(x, name = deparse(substitute(x))) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(name, " must be TRUE or FALSE")
  }
  x
}

#' A numeric matrix of finite values with at least `min_rows` rows and
#' `min_cols` columns, as doubles.
#' @noRd
check_matrix <- function(x, name = deparse(substitute(x)), min_rows = 1L, min_cols = 1L) {
  force(name)  # before x is replaced
  if (!is.matrix(x) || !is.numeric(x)) stop_arg(name, " must be a numeric matrix")
  if (nrow(x) < min_rows) stop_arg(name, " must have at least ", min_rows, " row(s)")
  if (ncol(x) < min_cols) {
    stop_arg(name, " must have at least ", min_cols, " column(s)")
  }
  if (!all(is.finite(x))) stop_arg(name, " must contain only finite values")
  storage.mode(x) <- "double"
  x
}

#' A square numeric matrix of finite values, as doubles.
#' @noRd
check_square <- function(x, name = deparse(substitute(x))) {
  force(name)  # before x is replaced
  x <- check_matrix(x, name)
  if (nrow(x) != ncol(x)) stop_arg(name, " must be a square matrix")
  x
}

#' A numeric vector of finite values (a one-column matrix is taken as one),
#' of length `size` when given, as doubles.
#' @noRd
check_vector <- function(x, name = deparse(substitute(x)), size = NULL, what = NULL) {
  force(name)  # before x is replaced
  if (is.matrix(x) && ncol(x) == 1L) x <- x[, 1L]
  if (!is.numeric(x) || !is.null(dim(x))) stop_arg(name, " must be a numeric vector")
  if (!is.null(size) && length(x) != size) {
    stop_arg(name, " must have length ", size, if (!is.null(what)) paste0(" (", what, ")"))
  }
  if (!all(is.finite(x))) stop_arg(name, " must contain only finite values")
  as.double(x)
}

#' Powers as users give them: positive whole numbers, and Inf for the
#' maximum when `allow_inf`.
#' @noRd
check_powers <- function(x, name = deparse(substitute(x)), allow_inf = TRUE) {
  force(name)  # before x is replaced
  if (!is.numeric(x) || length(x) == 0L) {
    stop_arg(name, " must be a non-empty numeric vector")
  }
  x <- as.double(x)
  whole <- is.finite(x) & x >= 1 & x == round(x)
  if (allow_inf) {
    if (!all(whole | x %in% Inf)) {
      stop_arg(name, " must be positive whole numbers or Inf (the maximum)")
    }
  } else if (!all(whole)) {
    stop_arg(name, " must be positive whole numbers")
  }
  x
}

#' What each power asks for, the one reading of a power in R: "maximum"
#' (the largest magnitude) for `Inf`, otherwise "sum" (of the scores raised
#' to the power, signs kept). A new statistic is a new kind here and in
#' [power_codes()].
#' @noRd
power_kind <- function(powers) c("sum", "maximum")[1L + is.infinite(powers)]

#' The compiled code's power codes: 0 selects the maximum of |U|.
#' @noRd
power_codes <- function(powers) matrix(replace(powers, power_kind(powers) == "maximum", 0))

#' Names for the columns and p-values of each power: "1", "2", "Inf".
#' @noRd
power_labels <- function(powers) as.character(powers)

#' A symmetric positive semi-definite matrix of size `size`, symmetrised;
#' a numeric data frame is taken as its matrix.
#' @noRd
check_covariance <- function(v, name, size, what) {
  v <- check_square(frame_as_matrix(v, name), name)
  if (nrow(v) != size) stop_arg(name, " must be ", size, " x ", size, " (", what, ")")
  # The usual covariance formulas leave asymmetries of about 1e-12 of the
  # largest entry; 1e-8 covers them and still refuses a wrong matrix.
  if (max(base::abs(v - t(v))) > 1e-8 * max(base::abs(v))) {
    stop_arg(name, " must be symmetric")
  }
  # Halves, so that entries near the largest double do not overflow; an
  # exactly symmetric matrix stays as it is, bit for bit.
  if (any(v != t(v))) v <- v / 2 + t(v) / 2
  values <- eigen(v, symmetric = TRUE, only.values = TRUE)$values
  check_finite(values, paste("an eigenvalue of", name), paste("rescale", name))
  if (min(values) < -1e-8 * max(1, base::abs(values))) {
    stop_arg(name, " must be positive semi-definite")
  }
  v
}

#' `x`, a value the high-level tests compute from the user's arguments,
#' or a stop when double precision overflowed in it: `what` says what it
#' is, `remedy` which of the user's arguments to change.
#' @noRd
check_finite <- function(x, what, remedy) {
  if (!all(is.finite(x))) stop_arg(what, " is not finite in double precision: ", remedy)
  x
}

#' One feature set or a list of them, each checked by `check(x, name)`; a
#' list stays a list (named), a single set becomes a list of one.
#' @noRd
check_sets <- function(x, name, check) {
  if (is.data.frame(x)) stop_arg(name, " must be a matrix or a list of them, not a data frame")
  if (!is.list(x)) return(list(check(x, name)))
  if (length(x) == 0L) stop_arg(name, " must not be an empty list")
  sets <- lapply(seq_along(x), function(i) check(x[[i]], sprintf("%s[[%d]]", name, i)))
  names(sets) <- if (is.null(names(x))) paste0("set", seq_along(x)) else names(x)
  sets
}

#' The positions of a list of sets, named after them.
#' @noRd
index_of <- function(sets) stats::setNames(seq_along(sets), names(sets))

#' The names a user gave the feature sets: those of a list, none for a
#' single set.
#' @noRd
given_names <- function(x) if (is.list(x)) names(x)

#' A per-set argument: one value shared by every set or a list with one per
#' set, each checked by `check(x, name, set)`. The list is matched to the
#' sets by name when both are named (`set_names`, from [given_names()]), by
#' position when neither is.
#' @noRd
check_paired <- function(x, name, sets, set_names, check) {
  if (!is.list(x)) return(lapply(sets, function(s) check(x, name, s)))
  if (!is.null(names(x)) || !is.null(set_names)) {
    x <- match_by_name(x, name, set_names)
    labels <- sprintf("%s[[\"%s\"]]", name, set_names)
  } else {
    if (length(x) != length(sets)) {
      stop_arg(name, " must be a list of the same length as the feature sets (",
               length(sets), ")")
    }
    labels <- sprintf("%s[[%d]]", name, seq_along(sets))
  }
  lapply(seq_along(sets), function(i) check(x[[i]], labels[i], sets[[i]]))
}

#' The entries of the named list `x` in the order of `set_names`; refused
#' unless both are named, every set has exactly one entry and every entry a
#' set.
#' @noRd
match_by_name <- function(x, name, set_names) {
  both <- ": name both lists to match them by name, or neither to match them by position"
  if (is.null(set_names)) stop_arg(name, " is a named list but the feature sets are not", both)
  if (is.null(names(x))) stop_arg("the feature sets are named but ", name, " is not", both)
  if (anyDuplicated(set_names) || any(set_names == "")) {
    stop_arg("the feature sets must have distinct non-empty names to match ", name, " by name")
  }
  if (any(names(x) == "")) {
    stop_arg("every entry of ", name, " must be named to match the feature sets")
  }
  unknown <- setdiff(names(x), set_names)
  if (length(unknown)) stop_arg(name, " has names that match no feature set: ", quoted(unknown))
  missing <- setdiff(set_names, names(x))
  if (length(missing)) stop_arg(name, " has no entry for the feature sets ", quoted(missing))
  twice <- unique(names(x)[duplicated(names(x))])
  if (length(twice)) stop_arg(name, " has more than one entry for ", quoted(twice))
  x[set_names]
}

#' Names for messages: "a", "b".
#' @noRd
quoted <- function(x) paste0("\"", x, "\"", collapse = ", ")
#' Powers of a high-level test: as [check_powers()], and each power once
#' (a repeated power would count twice in the adaptive minimum).
#' @noRd
check_test_powers <- function(x, name = deparse(substitute(x)), allow_inf = TRUE) {
  force(name)  # before x is replaced
  x <- check_powers(x, name, allow_inf)
  if (anyDuplicated(x)) {
    stop_arg(name, " must not repeat a power (", x[anyDuplicated(x)], " appears twice)")
  }
  x
}

#' A data frame of numbers as a numeric matrix; any other data frame is
#' refused for what it is. Other values pass unchanged.
#' @noRd
frame_as_matrix <- function(x, name) {
  if (!is.data.frame(x)) return(x)
  if (!all(vapply(x, is.numeric, NA))) {
    stop_arg(name, " must be a numeric matrix, not a data frame with non-numeric columns")
  }
  as.matrix(x)
}

#' A warning for observed statistics that overflowed (a power too high for
#' the scores), naming the powers; their p-values mean nothing. A scan adds
#' the name of the set.
#' @noRd
warn_overflow <- function(statistic) {
  bad <- names(statistic)[is.infinite(statistic)]
  if (length(bad) == 0L) return(invisible())
  warning(sprintf("the statistic of power %s overflows to Inf; its p-value is meaningless",
                  paste(bad, collapse = ", ")), call. = FALSE)
}

#' Stops when the names `ids` (NULL for none) hold a missing, empty or
#' repeated value.
#' @noRd
check_ids <- function(ids, name, what) {
  if (is.null(ids)) return(invisible())
  if (anyNA(ids) || any(ids == "")) stop_arg(name, " has a missing or empty ", what)
  twice <- ids[duplicated(ids)]
  if (length(twice) > 0L) stop_arg(name, " lists the ", what, " '", twice[1L], "' twice")
}

#' The positions in `among` of the subjects `ids`, matched by ID: the one
#' way subjects are matched between a trait, a genotype source, a kinship,
#' a conditioning matrix and a fitted null model. Without `absent` a
#' subject not in `among` is NA; with it, an error whose message is
#' `absent(n, total, first)` (how many are absent, of how many, the first).
#' @noRd
subject_rows <- function(ids, among, absent = NULL) {
  rows <- match(ids, among)
  if (!is.null(absent) && anyNA(rows)) {
    stop_arg(absent(sum(is.na(rows)), length(rows), ids[is.na(rows)][1L]))
  }
  rows
}
