# Shared pieces of the independent R computations the tests compare with.

# The C library's pow: R's `^` takes squares as x * x and zero bases apart,
# so it is not the function the library calls.
c_pow <- function(x, y) {
  .C(getNativeSymbolInfo("c_pow", fixture_dll("c_pow.c")), as.double(x),
     as.double(y), length(x), out = double(length(x)), NAOK = TRUE)$out
}

# Left-to-right sum from 0: what a plain C loop computes (R's sum() uses a
# wider accumulator).
seq_sum <- function(v) {
  s <- 0
  for (x in v) s <- s + x
  s
}

# Two running totals, even and odd positions, added at the end.
pair_sum <- function(v) {
  odd <- seq_along(v) %% 2 == 1
  seq_sum(v[odd]) + seq_sum(v[!odd])
}

# Largest magnitude by a scan from `start` that only a strictly larger value
# replaces; NaN never replaces.
scan_max_abs <- function(v, start = -Inf) {
  held <- start
  for (a in abs(v)) if (isTRUE(a > held)) held <- a
  held
}

# The evaluation orders of the routines: the matrix routines start the
# maximum from -Inf and sum with two totals, the engines start it from 0 and
# sum with one.
matrix_order <- list(start = -Inf, add = pair_sum)
engine_order <- list(start = 0, add = seq_sum)

# The power-sum statistic of the scores v for code g, the one reference of
# every routine's statistic: the largest magnitude for a code equal to 0
# (when 0 selects it), otherwise the C library's pow terms added in `order`.
ref_statistic <- function(v, g, order = matrix_order, zero_is_maximum = TRUE) {
  v <- as.vector(v)
  if (zero_is_maximum && isTRUE(g == 0)) {
    scan_max_abs(v, order$start)
  } else {
    order$add(c_pow(v, g))
  }
}

# Matrix product as sequential sums over the inner index, from 0.
seq_product <- function(a, b) {
  out <- matrix(0, nrow(a), ncol(b))
  for (i in seq_len(nrow(a))) for (j in seq_len(ncol(b))) {
    out[i, j] <- seq_sum(a[i, ] * b[, j])
  }
  out
}

# The polar-method normal fill, drawing one uniform at a time.
ref_normal_fill <- function(n) {
  c <- 1 / 32767
  out <- numeric(n)
  m <- 1
  while (m + 1 <= n) {
    repeat {
      t1 <- (2 * runif(1, 0, 32767)) * c - 1
      t2 <- (2 * runif(1, 0, 32767)) * c - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    f <- sqrt((-2 * log(w)) / w)
    out[m] <- t1 * f
    out[m + 1] <- t2 * f
    m <- m + 2
  }
  if (m == n) {
    repeat {
      t1 <- 2 * runif(1) - 1
      t2 <- 2 * runif(1) - 1
      w <- t1 * t1 + t2 * t2
      if (w < 1) break
    }
    out[n] <- t1 * sqrt((-2 * log(w)) / w)
  }
  out
}

# The generator state after `expr`, starting from `seed`.
state_after <- function(seed, expr) {
  set.seed(seed)
  force(expr)
  .Random.seed
}

# Runs `call` and `reference` (functions without arguments) from the same
# seed: their values must be bitwise identical and leave the generator in the
# same state. Returns the call's value.
expect_same_from_seed <- function(call, reference, seed = 42, info = NULL) {
  set.seed(seed)
  got <- call()
  after_call <- .Random.seed
  set.seed(seed)
  expect_bitwise(got, reference())
  expect_identical(after_call, .Random.seed, info = info)
  invisible(got)
}

# Runs `routine` (a caller of an entry point) and `reference` (its
# independent R computation) on the arguments in the list `args` from the
# same seed, as expect_same_from_seed does. `draws`, when given, is called
# with the same arguments and makes the uniforms the call must consume; the
# generator must stand where they leave it. Returns the routine's value.
expect_matches_reference <- function(routine, reference, args, seed = 42,
                                     draws = NULL) {
  force(args)  # drawn before the seed is set, if at all
  got <- expect_same_from_seed(function() do.call(routine, args),
                               function() do.call(reference, args), seed)
  if (!is.null(draws)) {
    after_call <- .Random.seed
    expect_identical(after_call, state_after(seed, do.call(draws, args)))
  }
  invisible(got)
}

# A rows x cols matrix of standard normal values, drawn after set.seed(seed)
# when a seed is given, otherwise from the generator's current state.
random_matrix <- function(rows, cols, seed = NULL) {
  if (!is.null(seed)) set.seed(seed)
  matrix(rnorm(rows * cols), rows, cols)
}

# Bit-for-bit equality: -0 differs from 0 and NaN payloads count.
expect_bitwise <- function(object, expected) {
  ok <- identical(object, expected, num.eq = FALSE)
  detail <- if (ok) "" else paste(all.equal(object, expected), collapse = "; ")
  expect(ok, paste("not bitwise identical:", detail))
  invisible(object)
}

# The rank rule written out: entry i of a column counts the magnitudes of
# the B + 1 values (observed first) at least as large as entry i within
# the relative tolerance, over B + 1.
rank_by_hand <- function(observed, null) {
  values <- rbind(observed, null)
  p <- apply(abs(values), 2L, function(a) {
    vapply(a, function(v) sum(a >= v * (1 - 1e-9)), 0) / length(a)
  })
  minp <- apply(p, 1L, min)
  list(p_value = p[1L, ], p_adaptive = sum(minp <= minp[1L]) / length(minp))
}

# Armadillo's message for a matrix past 32-bit element counts.
too_large <- paste("Mat::init(): requested size is too large; suggest to",
                   "compile in C++11 mode or enable ARMA_64BIT_WORD")

# The R condition of a failing call, with what it printed on standard output.
failure_of <- function(expr) {
  condition <- NULL
  printed <- capture.output(
    condition <- tryCatch({ expr; NULL }, error = function(e) e)
  )
  list(condition = condition, printed = printed)
}

# Checks message, class vector and elements of a condition raised by the
# library, and the "error: " line that Armadillo's failures print first.
expect_failure <- function(failure, message, class, printed = FALSE) {
  condition <- failure$condition
  expect_s3_class(condition, "error")
  expect_identical(conditionMessage(condition), message)
  expect_identical(class(condition), c(class, "C++Error", "error", "condition"))
  expect_identical(names(unclass(condition)), c("message", "call", "cppstack"))
  expected_output <- if (printed) c("", paste0("error: ", message)) else character()
  expect_identical(failure$printed, expected_output)
}
