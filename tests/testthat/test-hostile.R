# Hostile inputs at every argument position of the .Call entry points: each
# call ends in a classed R error of the library or in a well-formed result,
# and the generator state R saved is the one the generator holds.

hostile_values <- list(
  null = NULL, logical = TRUE, integer = 2L, double = 1.5, complex = 1 + 2i,
  character = "a", list = list(1), raw = as.raw(2), closure = function() 1,
  environment = new.env(), factor = factor("a"), data_frame = data.frame(a = 1),
  no_dim = c(1, 2, 3), one_dim = array(1, 2), three_dim = array(1, c(1, 1, 2)),
  empty = matrix(0, 0, 0), zero_rows = matrix(0, 0, 2), zero_cols = matrix(0, 2, 0),
  na = matrix(NA, 2, 2), na_integer = matrix(NA_integer_, 2, 2),
  nan = matrix(NaN, 2, 2), inf = matrix(c(Inf, -Inf, 1, 2), 2, 2),
  character_matrix = matrix("a", 2, 2), list_matrix = matrix(list(1), 1, 1),
  raw_matrix = matrix(as.raw(1:4), 2, 2), complex_matrix = matrix(1i, 2, 2),
  negative = -3L, na_count = NA_integer_, past_int = 2^31, huge_negative = -1e12
)

# Past 32-bit element counts; a compact sequence, so nothing is materialised.
huge_matrix <- seq_len(65537^2)
dim(huge_matrix) <- c(65537L, 65537L)

known_messages <- c(
  "not a matrix", "expecting a single value",
  "not compatible with requested type",
  too_large,
  "Mat::operator(): index out of bounds", "Mat::max(): object has no elements",
  "max(): object has no elements", "Mat::min(): object has no elements",
  "n_sim must not be negative", "n_perm must not be negative"
)

is_library_error <- function(e) {
  message <- conditionMessage(e)
  (message %in% known_messages ||
     startsWith(message, "matrix multiplication: incompatible matrix dimensions: ")) &&
    identical(class(e)[-1], c("C++Error", "error", "condition"))
}

# The saved state continues exactly where the generator stands.
expect_consistent_generator <- function() {
  saved <- .Random.seed
  next_draw <- runif(1)
  assign(".Random.seed", saved, envir = globalenv())
  expect_identical(runif(1), next_draw)
}

campaign <- function(entry, good, well_formed) {
  for (position in seq_along(good)) {
    values <- c(hostile_values, list(huge = huge_matrix))
    for (name in names(values)) {
      args <- good
      args[position] <- list(values[[name]])
      set.seed(position)
      outcome <- NULL
      capture.output(outcome <- suppressWarnings(tryCatch(
        do.call(.Call, c(list(entry), args, PACKAGE = "Tovl")),
        error = function(e) e)))
      label <- sprintf("%s, argument %d = %s", entry, position, name)
      if (inherits(outcome, "error")) {
        expect(is_library_error(outcome),
               sprintf("%s: unexpected error %s", label, conditionMessage(outcome)))
      } else {
        expect(well_formed(outcome), sprintf("%s: malformed result", label))
      }
      expect_consistent_generator()
    }
  }
}

is_t0_list <- function(x) {
  is.list(x) && identical(names(x), "T0") && is.double(x$T0) && is.matrix(x$T0)
}

test_that("Tovl_calcT0sim survives every hostile argument", {
  campaign("Tovl_calcT0sim", list(diag(2), matrix(c(0, 1, 2)), 3L), is_t0_list)
})

test_that("Tovl_calcT0 survives every hostile argument", {
  campaign("Tovl_calcT0",
           list(matrix(1, 2, 3), matrix(as.double(1:6), 3, 2), matrix(c(0, 2)), 3L),
           is_t0_list)
})

test_that("Tovl_calcT0simM2 survives every hostile argument", {
  well_formed <- function(x) {
    is.list(x) && identical(names(x), c("Pvs", "minp")) && is.double(x$Pvs) &&
      is.matrix(x$Pvs) && nrow(x$Pvs) == 1 && is.integer(x$minp) &&
      length(x$minp) == 1
  }
  campaign("Tovl_calcT0simM2",
           list(diag(2), matrix(1:6 / 6, 3, 2), matrix(c(0, 2)), matrix(c(1, 0)),
                5L, 1L, matrix(1, 1, 4)),
           well_formed)
})

# Hostile values for the arguments of the .C wrappers: wrong types, shapes,
# lengths and counts that are negative, NA or past 32-bit integers.
hostile_c_values <- c(hostile_values, list(
  empty_vector = numeric(), long_vector = rnorm(50), nan_vector = c(1, NaN),
  inf_vector = c(1, Inf), fraction = 0.5, zero = 0, count_nan = NaN,
  max_int_plus = 2147483648, huge_count = 1e300, minus_inf = -Inf
))

c_wrapper_campaign <- function(wrapper, good) {
  for (name in names(good)) {
    for (value_name in names(hostile_c_values)) {
      args <- good
      args[name] <- list(hostile_c_values[[value_name]])
      outcome <- tryCatch(do.call(wrapper, args), error = function(e) e)
      label <- sprintf("%s = %s", name, value_name)
      if (inherits(outcome, "error")) {
        # A mismatch may be reported against the argument it disagrees with.
        expect(any(startsWith(conditionMessage(outcome), paste0(names(good), " "))),
               sprintf("%s: the error names no argument: %s", label,
                       conditionMessage(outcome)))
      } else {
        expect(is.double(outcome) && !is.null(names(outcome)),
               sprintf("%s: malformed result", label))
      }
    }
  }
}

test_that("the .C wrappers refuse hostile arguments by name", {
  set.seed(3)
  x <- matrix(rnorm(12), 6, 2)
  y <- rnorm(6)
  c_wrapper_campaign(perm_pvalue, list(x = x, y = y, t_obs = 1, n_perm = 20))
  c_wrapper_campaign(perm_pvalues, list(x = x, y = y, t_obs = c(1, 2),
                                        powers = c(1, Inf), n_perm = 20,
                                        n_shuffle = 6))
  c_wrapper_campaign(perm_pvalues_weighted,
                     list(x = x, y = y, t_obs = c(1, 2), powers = c(1, Inf),
                          divisors = c(1, 2), n_perm = 20, n_shuffle = 6))
})
