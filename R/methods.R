# print, summary and plot methods of the test objects ("tovl_test"), and the
# table, print and summary of scans over many feature sets ("tovl_scan"),
# whose plots are in plots.R.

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

#' How the scores of individual data were weighted and scaled, or NULL
#' for the other tests.
#' @noRd
describe_scaling <- function(settings) {
  if (settings$test != "individual data") return(NULL)
  weights <- settings$weights
  parts <- c(
    if (identical(weights, "beta")) {
      sprintf("Beta(%g, %g) weights of the minor allele frequency",
              settings$beta_shapes[1L], settings$beta_shapes[2L])
    } else if (!is.null(weights)) {
      "weights given per feature"
    } else {
      "unweighted"
    },
    if (settings$standardize) "standardised to z-scores",
    if (isTRUE(settings$coding$genotypes) && settings$coding$minor_allele) {
      "minor-allele counts"
    })
  paste(parts, collapse = ", ")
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
  scaling <- describe_scaling(settings)
  if (!is.null(scaling)) cat("Scores: ", scaling, "\n", sep = "")
  if (detail) {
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
  if (is.null(x$null)) {
    height <- -log10(x$p.value)
    # barplot()'s default bars: width 1, 0.2 apart, the first from 0.2.
    left <- 0.2 + 1.2 * (seq_along(height) - 1)
    room <- legend_room("adaptive p-value", c(0.2, 1.2 * length(height)), max(height),
                        left = left, right = left + 1, height = height,
                        lines_y = -log10(x$p.adaptive))
    graphics::barplot(height, names.arg = names(x$p.value), las = 2,
                      ylim = c(0, room$top), ylab = "-log10 p-value",
                      main = "P-value of each statistic", ...)
    graphics::abline(h = -log10(x$p.adaptive), col = "red", lwd = 2)
    graphics::legend(room$corner, "adaptive p-value", col = "red", lwd = 2, bty = "n")
    return(invisible(x))
  }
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
  bars <- graphics::hist(null, breaks = breaks, plot = FALSE)
  xlim <- range(null, observed)
  room <- legend_room("observed", xlim, max(bars$counts),
                      left = utils::head(bars$breaks, -1L), right = bars$breaks[-1L],
                      height = bars$counts, lines_x = observed)
  graphics::plot(bars, xlim = xlim, ylim = c(0, room$top), col = grDevices::gray(0.85),
                 border = grDevices::gray(0.6), xlab = xlab, main = main, ...)
  graphics::abline(v = observed, col = "red", lwd = 2)
  graphics::legend(room$corner, "observed", col = "red", lwd = 2, bty = "n")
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
#' @param ... Ignored.
#' @return `as.data.frame` and `summary` a data frame, `print` `x`
#'   invisibly.
#' @name tovl_scan-methods
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
#' scan <- adaptive_test(d$y, sets, d$covariates, n_null = 200)
#' summary(scan)
NULL

#' @rdname tovl_scan-methods
#' @export
as.data.frame.tovl_scan <- function(x, row.names = NULL, optional = FALSE, ...) {
  failed <- vapply(x, inherits, NA, "tovl_failed_set")
  # A failed set's row holds its error and NA results.
  per_set <- function(get, na) {
    vapply(x, function(test) if (inherits(test, "tovl_failed_set")) na else get(test), na)
  }
  p <- do.call(rbind, lapply(x[!failed], function(test) test$p.value))
  p_values <- matrix(NA_real_, length(x), if (is.null(p)) 0L else ncol(p),
                     dimnames = list(NULL, if (!is.null(p)) paste0("p_", colnames(p))))
  p_values[!failed, ] <- p
  data.frame(set = names(x),
             n_features = per_set(function(test) test$settings$n_features, NA_real_),
             n_null = per_set(function(test) test$settings$n_null, NA_real_),
             n_imputed = per_set(function(test) {
               if (is.null(test$n_imputed)) 0 else test$n_imputed
             }, NA_real_),
             p_values, p_adaptive = per_set(function(test) test$p.adaptive, NA_real_),
             error = vapply(x, function(test) {
               if (inherits(test, "tovl_failed_set")) test$error else NA_character_
             }, ""),
             row.names = NULL, check.names = FALSE, stringsAsFactors = FALSE)
}

#' @rdname tovl_scan-methods
#' @export
print.tovl_scan <- function(x, n = 10, ...) {
  done <- Filter(function(test) !inherits(test, "tovl_failed_set"), x)
  cat("Scan of", length(x), "feature sets")
  if (length(done) > 0L) cat("; null distribution:", describe_null(done[[1L]]$settings))
  cat("\n\n")
  table <- as.data.frame(x)
  if (all(is.na(table$error))) table$error <- NULL
  print(utils::head(table, n), row.names = FALSE, digits = 3)
  if (nrow(table) > n) cat("... and", nrow(table) - n, "more sets\n")
  invisible(x)
}

#' @rdname tovl_scan-methods
#' @export
summary.tovl_scan <- function(object, ...) {
  table <- as.data.frame(object)
  if (all(is.na(table$error))) table$error <- NULL
  table[order(table$p_adaptive), , drop = FALSE]
}
