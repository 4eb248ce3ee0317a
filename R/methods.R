# print, summary and plot methods of the test objects ("tovl_test") and of
# scans over many feature sets ("tovl_scan").

#' One line describing how the null distribution was formed.
#' @noRd
describe_null <- function(settings) {
  route <- if (settings$method == "permutation") {
    sprintf("%.0f permutations of the residuals", settings$n_null)
  } else {
    sprintf("%.0f simulations of the scores", settings$n_null)
  }
  model <- if (settings$test == "individual data") {
    c(gaussian = "linear null model", binomial = "logistic null model")[[settings$family]]
  } else {
    settings$test
  }
  sprintf("%s (%s)", route, model)
}

#' How the scores were weighted, or NULL when they were not.
#' @noRd
describe_scaling <- function(settings) {
  weights <- settings$weights
  parts <- c(
    if (identical(weights, "beta")) {
      sprintf("Beta(%g, %g) weights of the minor allele frequency",
              settings$beta_shapes[1L], settings$beta_shapes[2L])
    } else if (!is.null(weights)) {
      "weights given per feature"
    },
    if (settings$standardize) "scores standardised to z-scores")
  if (length(parts)) paste(parts, collapse = ", ")
}

#' The per-power table of a test.
#' @noRd
power_table <- function(x) {
  data.frame(power = names(x$statistic), statistic = unname(x$statistic),
             p.value = unname(x$p.value), stringsAsFactors = FALSE)
}

#' The header of both printouts; `detail` adds the study size, the
#' scaling of the scores and the counting rule.
#' @noRd
print_header <- function(settings, detail) {
  cat("Adaptive power-sum test\n")
  cat("Null distribution: ", describe_null(settings), "\n", sep = "")
  if (detail && !is.na(settings$n_subjects)) {
    cat(sprintf("Subjects: %d, covariates: %d, ", settings$n_subjects, settings$n_covariates))
  }
  cat("Features: ", settings$n_features, "\n", sep = "")
  if (detail) {
    scaling <- describe_scaling(settings)
    if (!is.null(scaling)) cat("Scores: ", scaling, "\n", sep = "")
    cat("P-values: ", settings$counting, ", B = ", format(settings$n_null), "\n", sep = "")
  }
  cat("\n")
}

#' The table of both printouts, statistics and p-values rounded.
#' @noRd
print_table <- function(table, digits) {
  table$statistic <- signif(table$statistic, digits)
  table$p.value <- format.pval(table$p.value, digits = digits)
  print(table, row.names = FALSE)
}

#' The footer of both printouts.
#' @noRd
print_footer <- function(p_adaptive, digits) {
  cat("\nAdaptive p-value: ", format.pval(p_adaptive, digits = digits), "\n", sep = "")
}

#' Print, summarise and plot an adaptive power-sum test
#'
#' `print` shows the statistic and p-value of each power and the adaptive
#' p-value; `summary` adds the settings and quantiles of the null
#' distribution of each statistic. `plot` draws, with base graphics, a
#' histogram of the null distribution of the magnitude of the statistic of
#' power `power`, or of the smallest p-value when `power` is `NULL`, with the
#' observed value marked.
#'
#' @param x,object A "tovl_test" object from [adaptive_test()],
#'   [adaptive_test_summary()] or [adaptive_test_grouped()].
#' @param power `NULL` for the smallest p-value, or one of the powers of the
#'   test (for example `2` or `Inf`; for [adaptive_test_grouped()] a
#'   label such as `"2,1"`).
#' @param breaks Passed to [graphics::hist()].
#' @param digits Significant digits.
#' @param ... Further arguments to [graphics::hist()]; ignored by `print`
#'   and `summary`.
#' @return `print` and `plot` return `x` invisibly; `summary` returns a
#'   "summary.tovl_test" object.
#' @name tovl_test-methods
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' fit <- adaptive_test(d$y, d$G[, d$genes == "B"], d$covariates, n_null = 200)
#' summary(fit)
#' plot(fit)
#' plot(fit, power = Inf)
NULL

#' @rdname tovl_test-methods
#' @export
print.tovl_test <- function(x, digits = 3, ...) {
  print_header(x$settings, detail = FALSE)
  print_table(power_table(x), digits)
  print_footer(x$p.adaptive, digits)
  invisible(x)
}

#' @rdname tovl_test-methods
#' @export
summary.tovl_test <- function(object, ...) {
  quantiles <- if (!is.null(object$null)) {
    t(apply(base::abs(object$null), 2L, stats::quantile, c(0.5, 0.95, 0.99)))
  }
  structure(list(table = power_table(object), p.adaptive = object$p.adaptive,
                 settings = object$settings, null_quantiles = quantiles),
            class = "summary.tovl_test")
}

#' @rdname tovl_test-methods
#' @export
print.summary.tovl_test <- function(x, digits = 3, ...) {
  print_header(x$settings, detail = TRUE)
  table <- x$table
  if (!is.null(x$null_quantiles)) {
    q <- signif(x$null_quantiles, digits)
    colnames(q) <- paste0("null |T| ", colnames(q))
    table <- cbind(table, q)
  }
  print_table(table, digits)
  print_footer(x$p.adaptive, digits)
  invisible(x)
}

#' @rdname tovl_test-methods
#' @export
plot.tovl_test <- function(x, power = NULL, breaks = 50, ...) {
  if (is.null(power)) {
    null <- x$null_minp
    observed <- min(x$p.value)
    xlab <- "smallest p-value over the powers"
    main <- sprintf("Smallest p-value (adaptive p = %s)",
                    format.pval(x$p.adaptive, digits = 3))
  } else {
    label <- if (is.character(power)) power else power_labels(check_powers(power, "power"))
    if (length(label) != 1L || !label %in% colnames(x$null)) {
      stop_arg("power must be one of the powers of the test: ",
               paste(colnames(x$null), collapse = ", "))
    }
    null <- base::abs(x$null[, label])
    observed <- base::abs(x$statistic[[label]])
    xlab <- if (grepl(",", label)) {
      sprintf("|two-level statistic %s|", label)
    } else if (label == "Inf") {
      "max |U|"
    } else {
      sprintf("|sum of U^%s|", label)
    }
    main <- sprintf("Power %s (p = %s)", label,
                    format.pval(x$p.value[[label]], digits = 3))
  }
  graphics::hist(null, breaks = breaks, xlim = range(null, observed),
                 col = grDevices::gray(0.85), border = grDevices::gray(0.6),
                 xlab = xlab, main = main, ...)
  graphics::abline(v = observed, col = "red", lwd = 2)
  graphics::legend("topright", "observed", col = "red", lwd = 2, bty = "n")
  invisible(x)
}

#' Results of a scan over many feature sets
#'
#' A scan ([adaptive_test()] and its siblings with a list of feature sets)
#' returns a "tovl_scan": a list of "tovl_test" objects, one per set.
#' `as.data.frame` gives one row per set with the p-value of each power and
#' the adaptive p-value; `print` and `summary` show it, ordered by the
#' adaptive p-value for `summary`; `plot` draws \eqn{-\log_{10}}{-log10} of
#' the adaptive p-value of every set, with a dashed line at 0.05.
#'
#' @param x,object A "tovl_scan" object.
#' @param row.names,optional Ignored.
#' @param n Number of sets shown.
#' @param ... Further arguments to [graphics::plot()]; ignored otherwise.
#' @return `as.data.frame` and `summary` a data frame, `print` and `plot`
#'   `x` invisibly.
#' @name tovl_scan-methods
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
#' scan <- adaptive_test(d$y, sets, d$covariates, n_null = 200)
#' summary(scan)
#' plot(scan)
NULL

#' @rdname tovl_scan-methods
#' @export
as.data.frame.tovl_scan <- function(x, row.names = NULL, optional = FALSE, ...) {
  p <- do.call(rbind, lapply(x, function(test) test$p.value))
  colnames(p) <- paste0("p_", colnames(p))
  data.frame(set = names(x),
             n_features = vapply(x, function(test) test$settings$n_features, 0),
             p, p_adaptive = vapply(x, function(test) test$p.adaptive, 0),
             row.names = NULL, check.names = FALSE, stringsAsFactors = FALSE)
}

#' @rdname tovl_scan-methods
#' @export
print.tovl_scan <- function(x, n = 10, ...) {
  cat("Scan of", length(x), "feature sets; null distribution:",
      describe_null(x[[1L]]$settings), "\n\n")
  table <- as.data.frame(x)
  print(utils::head(table, n), row.names = FALSE, digits = 3)
  if (nrow(table) > n) cat("... and", nrow(table) - n, "more sets\n")
  invisible(x)
}

#' @rdname tovl_scan-methods
#' @export
summary.tovl_scan <- function(object, ...) {
  table <- as.data.frame(object)
  table[order(table$p_adaptive), , drop = FALSE]
}

#' @rdname tovl_scan-methods
#' @export
plot.tovl_scan <- function(x, ...) {
  table <- as.data.frame(x)
  at <- seq_len(nrow(table))
  graphics::plot(at, -log10(table$p_adaptive), type = "h", lwd = 3, xaxt = "n",
                 ylim = c(0, max(-log10(table$p_adaptive), 2)), xlab = "feature set",
                 ylab = "-log10 adaptive p-value", main = "Adaptive p-value of each set", ...)
  graphics::axis(1, at = at, labels = table$set)
  graphics::abline(h = -log10(0.05), lty = 2)
  invisible(x)
}
