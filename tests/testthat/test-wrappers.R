# The R wrappers of the entry points: their argument checks, and that they
# hand the right arrays and counts to the entry point they wrap.

set.seed(1)
x <- matrix(rnorm(24), 8, 3)
y <- rnorm(8)
left <- t(chol(matrix(0.3, 2, 2) + diag(0.7, 2)))
right <- matrix(rnorm(12), 4, 3)

# Each call, with the message it must stop with before any routine runs.
refusals <- list(
  list(quote(simulate_null(diag(2), c(1, Inf), -1)), "n_sim must not be negative"),
  list(quote(simulate_null(diag(2), 1, NA)), "n_sim must not be NA"),
  list(quote(simulate_null(diag(2), 1, 2.5)), "n_sim must be a whole number"),
  list(quote(simulate_null(diag(2), 1, 2^31)), "n_sim must not exceed 2147483647"),
  list(quote(simulate_null(diag(2), 1, c(1, 2))), "n_sim must be a single number"),
  list(quote(simulate_null(diag(2), 1, "9")), "n_sim must be a single number"),
  list(quote(simulate_null(matrix(1, 2, 3), 1, 5)), "factor must be a square matrix"),
  list(quote(simulate_null(c(1, 2), 1, 5)), "factor must be a numeric matrix"),
  list(quote(simulate_null(diag(c(1, NA)), 1, 5)), "factor must contain only finite values"),
  list(quote(simulate_null(diag(2), c(1, 0), 5)),
       "powers must be positive whole numbers or Inf (the maximum)"),
  list(quote(simulate_null(diag(2), c(2, NaN), 5)),
       "powers must be positive whole numbers or Inf (the maximum)"),
  list(quote(simulate_null(diag(2), numeric(), 5)), "powers must be a non-empty numeric vector"),
  list(quote(permute_null(t(x), y, 1, -3)), "n_perm must not be negative"),
  list(quote(permute_null(x, y, 1, 3)), "left must have nrow(y) = 8 columns"),
  list(quote(permute_null(t(x), matrix(0, 0, 1), 1, 3)), "y must have at least 1 row(s)"),
  list(quote(simulate_grouped(left, right, 1, Inf, 10, 1)),
       "outer_powers must be positive whole numbers"),
  list(quote(simulate_grouped(left, right, c(1, 2), 1, 10, 1)),
       "t_obs must have length 2 (length(inner_powers) * length(outer_powers))"),
  list(quote(simulate_grouped(left, right, 1, 1, -1, 1)), "n_sim must not be negative"),
  list(quote(simulate_grouped(left, right, 1, 1, 10, 1, abs = NA)), "abs must be TRUE or FALSE"),
  list(quote(simulate_grouped(cbind(left, 1), right, 1, 1, 10, 1)), "left must be a square matrix"),
  list(quote(perm_pvalue(x, y[-1], 1, 10)), "y must have length 8 (nrow(x))"),
  list(quote(perm_pvalue(x, y, c(1, 2), 10)), "t_obs must have length 1"),
  list(quote(perm_pvalue(x, y, NA_real_, 10)), "t_obs must contain only finite values"),
  list(quote(perm_pvalue(x, y, 1, -1L)), "n_perm must not be negative"),
  list(quote(perm_pvalue(x, y, 1, NA_integer_)), "n_perm must not be NA"),
  list(quote(perm_pvalue(as.vector(x), y, 1, 10)), "x must be a numeric matrix"),
  list(quote(perm_pvalues(x, y, c(1, 2), c(1, 2, Inf), 10)),
       "t_obs must have length 3 (length(powers))"),
  list(quote(perm_pvalues(x, y, 1, 1, 10, n_shuffle = 9)),
       "n_shuffle must not exceed length(y) = 8"),
  list(quote(perm_pvalues(x, y, 1, 1, 10, n_shuffle = -1)), "n_shuffle must not be negative"),
  list(quote(perm_pvalues(x, c(y, NaN)[-1], 1, 1, 10)), "y must contain only finite values"),
  list(quote(perm_pvalues(x, y, 1, 1, 3e9)), "n_perm must not exceed 2147483647"),
  list(quote(perm_pvalues_weighted(x, y, 1, 1, c(1, 2), 10)),
       "divisors must have length 3 (ncol(x))"),
  list(quote(perm_pvalues_weighted(x, y, 1, 1, c(1, 0, 2), 10)), "divisors must be positive")
)

test_that("every wrapper refuses bad arguments with a message naming them", {
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("the refusals read as recorded, as the user sees them", {
  local_edition(3)
  # Each call is spliced into the snapshot, so the record shows it as code.
  for (case in refusals) {
    eval(bquote(expect_snapshot(.(case[[1]]), error = TRUE)))
  }
})

# Runs `direct` and `wrapped` from the same seed; both must give the same
# values and leave the generator in the same state.
expect_same_call <- function(wrapped, direct) {
  expect_same_from_seed(wrapped, direct, seed = 7)
}

test_that("simulate_null and permute_null pass factor, data, codes and counts", {
  V <- matrix(0.4, 3, 3) + diag(0.6, 3)
  named <- function(t0) `colnames<-`(t0, c("1", "3", "Inf"))
  expect_same_call(function() simulate_null(V, c(1, 3, Inf), 6), function() {
    named(.Call("Tovl_calcT0sim", V, matrix(c(1, 3, 0)), 6L, PACKAGE = "Tovl")$T0)
  })
  g <- matrix(rbinom(40, 2, 0.3), 10, 4)
  r <- rnorm(10)
  expect_same_call(function() permute_null(t(g), r, c(1, 3, Inf), 5), function() {
    named(.Call("Tovl_calcT0", t(g), matrix(r), matrix(c(1, 3, 0)), 5L, PACKAGE = "Tovl")$T0)
  })
})

test_that("simulate_grouped passes its seven arguments in the routine's order", {
  t_obs <- c(1.5, 4, 0.5, 9)
  expect_same_call(function() simulate_grouped(left, right, c(2, Inf), c(1, 2), 40, t_obs,
                                               abs = TRUE), function() {
    res <- .Call("Tovl_calcT0simM2", left, right, matrix(c(2, 0)), matrix(c(1, 2)), 40L, 1L,
                 matrix(t_obs, 1), PACKAGE = "Tovl")
    list(p.values = setNames(res$Pvs[1, ], c("2,1", "2,2", "Inf,1", "Inf,2")),
         minp_count = res$minp)
  })
})

test_that("the .C wrappers pass every array with the counts taken from it", {
  u <- drop(crossprod(x, y))
  t_obs <- c(sum(u), sum(u^2), max(abs(u)))
  expect_same_call(function() perm_pvalue(x, y, sum(u), 50), function() {
    out <- .C("R_get_pv", as.double(x), sum(u), y, 8L, 3L, 50L, out = double(2),
              PACKAGE = "Tovl")$out
    c(statistic = out[1], p.value = out[2])
  })
  expect_same_call(function() perm_pvalues(x, y, t_obs, c(1, 2, Inf), 50, n_shuffle = 6),
                   function() {
    out <- .C("R_get_pvs", as.double(x), t_obs, c(1, 2, 0), y, 3L, 8L, 3L, 50L, 6L,
              out = double(4), PACKAGE = "Tovl")$out
    setNames(out, c("1", "2", "Inf", "minp"))
  })
  w <- c(0.5, 2, 3)
  expect_same_call(function() perm_pvalues_weighted(x, y, t_obs, c(1, 2, Inf), w, 50),
                   function() {
    out <- .C("R_get_pvs2", as.double(x), t_obs, c(1, 2, 0), y, w, 3L, 8L, 3L, 50L, 8L,
              out = double(4), PACKAGE = "Tovl")$out
    setNames(out, c("1", "2", "Inf", "minp"))
  })
})

test_that("integer and one-column inputs are taken as doubles and vectors", {
  xi <- matrix(1:12, 4, 3)
  yi <- matrix(4:1)
  expect_same_call(function() perm_pvalues(xi, yi, c(10L, 20L), c(1, 2), 20),
                   function() perm_pvalues(xi + 0, c(4, 3, 2, 1), c(10, 20), c(1, 2), 20))
})
