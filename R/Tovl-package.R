# Package documentation and the namespace directives that no single function
# owns.

#' Tovl: null distributions and p-values of power-sum statistics
#'
#' For a score vector U (the score statistics of m features, say the
#' variants of a gene, for association with a trait) the power-sum statistic
#' of power g is \eqn{\sum_j U_j^g}{sum_j U_j^g}; the power `Inf` stands for
#' \eqn{\max_j |U_j|}{max_j |U_j|}. Low powers suit many weak effects of one
#' sign, high powers few strong ones. The adaptive test combines several
#' powers by their smallest p-value, whose own null distribution comes from
#' the same permutations or simulations.
#'
#' High-level tests: [adaptive_test()] (individual data, by permutation or
#' simulation, optionally conditioned on known variants),
#' [adaptive_test_summary()] (scores and their covariance),
#' [adaptive_test_meta()] (several studies' scores, from [study_scores()])
#' and [adaptive_test_grouped()] (several groups of scores with a separable
#' null covariance). Each runs a scan over many feature sets ([adaptive_test()]
#' also over one genotype matrix, a PLINK fileset or a VCF file,
#' [genotype_sources]),
#' on any [future::plan()], with the same results whatever the plan; null
#' draws stop early once a set's p-value is settled ([early_stopping()]),
#' and `plot()` of a scan draws its QQ plot or its p-values along the
#' genome ([plot.tovl_scan()]). The vignette (`vignette("tovl")`) walks
#' through all of it.
#'
#' Thin wrappers of the compiled routines, which check their arguments and
#' return the routine's results in R shape: [simulate_null()],
#' [permute_null()], [shuffle_null()], [bootstrap_null()],
#' [simulate_grouped()], [perm_pvalue()], [perm_pvalues()],
#' [perm_pvalues_weighted()].
#'
#' The compiled code draws only from R's uniform generator: [set.seed()]
#' followed by the same call gives the same result, bit for bit.
#'
#' @section Threads:
#' Every compiled routine spreads its work over threads with the same bits
#' for any number of them (the draws stay on R's thread, in their order).
#' The number is read at every call from `options(Tovl.threads = k)`, a
#' whole number from 1 to 1024; when the option is unset, from the
#' environment variable `TOVL_NUM_THREADS`; otherwise it is the number of
#' cores this process may run on, capped by `OMP_THREAD_LIMIT`, and 2 when
#' `_R_CHECK_LIMIT_CORES_` is set. A bad value is an error naming the
#' setting and how to mend it, raised by a test or scan before its first
#' set. A call uses no more threads than its work pays for or than the
#' cores it may run on, and waiting threads sleep rather than spin; under an
#' address-space limit (`ulimit -v`) the team shrinks to the thread stacks
#' that fit, with the same results. A forked child (a
#' worker of [parallel::mclapply()]) uses one thread; when several processes
#' share the machine, set `options(Tovl.threads = 1)` in each. Threads add
#' at most 64 MB of scratch (or one more draw's values when a draw is
#' larger). `options(Tovl.batch_size = n)` caps the draws per batch, for
#' tests and tuning; results never depend on it. A user interrupt (Ctrl-C)
#' stops any call promptly with R's interrupt condition.
#'
#' @examples
#' # One gene of the example study, by permutation of the residuals.
#' set.seed(1)
#' d <- tovl_example
#' fit <- adaptive_test(d$y, d$G[, d$genes == "B"], d$covariates,
#'                      powers = c(1, 2, 4, Inf), n_null = 500)
#' fit
#' # The same gene from its scores and their null covariance, by simulation.
#' X <- cbind(1, d$covariates)
#' g <- d$G[, d$genes == "B"]
#' residuals <- qr.resid(qr(X), d$y)
#' V <- sum(residuals^2) / (nrow(X) - ncol(X)) * crossprod(qr.resid(qr(X), g))
#' adaptive_test_summary(drop(crossprod(g, residuals)), V,
#'                       powers = c(1, 2, 4, Inf), n_null = 500)
#' # All genes of the study as a scan, with its QQ plot.
#' scan <- adaptive_test(d$y, d$G, d$covariates, n_null = 500,
#'                       sets = split(colnames(d$G), d$genes))
#' as.data.frame(scan)
#' plot(scan)
#' @keywords internal
#' @name Tovl-package
#' @aliases Tovl
"_PACKAGE"

# The compiled entry points are found by their symbol names; importing from
# Rcpp loads Rcpp's own library first, whose registered callables ours uses.
#' @useDynLib Tovl
#' @importFrom Rcpp evalCpp
NULL
