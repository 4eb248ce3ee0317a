# print and summary methods of the test objects ("tovl_test"), and the
# table, print and summary of scans over many feature sets ("tovl_scan");
# the plots of both are in plots.R.

#' One line describing how the null distribution was formed; `n_null`
#' the draws of each set of a scan, which may differ between sets. An
#' estimated test names the estimate, its draws and the plain draws before
#' it.
#' @noRd
describe_null <- function(settings, n_null = settings$n_null) {
  if (is_estimated(settings)) {
    plain <- if (any(n_null > 0)) sprintf(" after %s plain draws", draw_count(n_null)) else ""
    return(sprintf("importance sampling estimate from %s draws by %s%s (%s)",
                   draw_count(settings$n_tail_draws), settings$method, plain,
                   model_name(settings)))
  }
  route <- switch(settings$method,
                  permutation = "permutations of the residuals",
                  simulation = "simulations of the scores",
                  bootstrap = "parametric bootstrap draws of the trait")
  sprintf("%s %s (%s)", draw_count(n_null), route, model_name(settings))
}

#' Whether the p-values of a test with `settings` are importance sampling
#' estimates rather than counts.
#' @noRd
is_estimated <- function(settings) !is.null(settings$n_tail_draws) && !is.na(settings$n_tail_draws)

#' The null model of individual data (a mixed model with its h^2), or the
#' kind of test of the others.
#' @noRd
model_name <- function(settings) {
  if (settings$test == "individual data") {
    if (is.null(settings$model) || is.na(settings$model)) {
      return(c(gaussian = "linear null model", binomial = "logistic null model")[[settings$family]])
    }
    h2 <- settings$kinship$h2
    return(if (is.null(h2)) settings$model else sprintf("%s, h^2 = %.3g", settings$model, h2))
  } else if (settings$test == "meta-analysis") {
    sprintf("meta-analysis of %d studies", settings$n_studies)
  } else {
    settings$test
  }
}

#' The draws of one or more sets in words: "5,000", or "1,000 to 100,000"
#' when they differ.
#' @noRd
draw_count <- function(n_null) {
  counts <- format(range(n_null), big.mark = ",", scientific = FALSE, trim = TRUE)
  if (counts[1L] == counts[2L]) counts[1L] else paste(counts, collapse = " to ")
}

#' The weights of individual data and meta-analyses as a results table
#' names them: "beta(1,25)", "none" or "given"; NA for the other tests.
#' @noRd
weights_label <- function(settings) {
  if (!has_scaling(settings)) return(NA_character_)
  weights <- settings$weights
  if (is_family(weights)) {
    weightings_label(weights)
  } else if (identical(weights, "beta")) {
    sprintf("beta(%g,%g)", settings$beta_shapes[1L], settings$beta_shapes[2L])
  } else if (is.null(weights)) {
    "none"
  } else {
    "given"
  }
}

#' The weighting and power whose statistic has the smallest p-value of a
#' test of `settings` (the first of any ties): the weighting as the
#' results table names it (a family's member as its statistics name it,
#' "beta", "equal" or "own"; NA for tests without weights), the power as
#' its label; NULL without p-values.
#' @noRd
smallest_statistic <- function(p_value, settings) {
  if (length(p_value) == 0L || all(is.na(p_value))) return(NULL)
  label <- names(p_value)[which.min(p_value)]
  if (!is_family(settings$weights)) {
    return(list(weighting = weights_label(settings), power = label))
  }
  parts <- strsplit(label, ":", fixed = TRUE)[[1L]]
  list(weighting = parts[1L], power = parts[2L])
}

#' For a counted test under a stopping rule that ended its last round with
#' fewer null draws as extreme than the rule asks, a note that its p-value
#' is at the floor of its draws and how to go deeper; NULL otherwise.
#' @noRd
floor_note <- function(test) {
  rule <- test$settings$stopping
  if (is.null(rule) || !is.null(test$se.adaptive)) return(NULL)
  n <- test$settings$n_null
  count <- round(test$p.adaptive * (as.double(n) + 1)) - 1
  if (count >= rule$hits) return(NULL)
  deeper <- if (test$settings$method == "permutation") {
    paste0("; permutation has no tail estimation: method = \"simulation\" (or \"bootstrap\" ",
           "for a binary trait) estimates smaller p-values")
  } else if (is.null(test$settings$tails)) {
    "; tails = \"auto\" estimates smaller p-values"
  }
  sprintf(paste("the adaptive p-value rests on %d of %s null draws as extreme, fewer than",
                "the %d the stopping rule asks: it is at the floor of the draws, an upper",
                "bound; a larger n_null goes deeper%s"),
          count, format(n, big.mark = ",", scientific = FALSE), rule$hits, deeper)
}

#' Whether the test scales its scores by weights or standardisation:
#' individual data and meta-analyses.
#' @noRd
has_scaling <- function(settings) settings$test %in% c("individual data", "meta-analysis")

#' What a plot shows in one line: the route, the model, the weights and
#' z-scores of individual data, and the draws.
#' @noRd
describe_panel <- function(settings, n_null = settings$n_null) {
  scores <- if (settings$test == "individual data") {
    weights <- c(none = "no", given = "given")[weights_label(settings)]
    if (is_family(settings$weights)) {
      weights <- paste("adaptive", weights_label(settings))
    } else if (is.na(weights)) {
      weights <- sprintf("Beta(%g, %g)", settings$beta_shapes[1L], settings$beta_shapes[2L])
    }
    c(paste(weights, "weights"), if (settings$standardize) "z-scores")
  }
  draws <- if (is_estimated(settings)) {
    sprintf("tail estimate from %s draws", draw_count(settings$n_tail_draws))
  } else {
    paste(draw_count(n_null), "draws")
  }
  paste(c(settings$method, sub(" null model", " model", model_name(settings)), scores, draws),
        collapse = ", ")
}

#' How the scores of individual data were weighted and scaled, or NULL
#' for the other tests; for a meta-analysis, how its summed scores were
#' (NULL when as the studies gave them).
#' @noRd
describe_scaling <- function(settings) {
  if (settings$test == "meta-analysis") {
    weights <- settings$weights
    parts <- c(if (is_family(weights)) {
                 sprintf("adaptive over the weightings %s, of the pooled minor allele frequency",
                         paste(member_label(weights$members, weights$beta_shapes),
                               collapse = " and "))
               } else if (identical(weights, "beta")) {
                 sprintf("Beta(%g, %g) weights of the pooled minor allele frequency",
                         settings$beta_shapes[1L], settings$beta_shapes[2L])
               } else if (!is.null(weights)) {
                 "weights given per variant"
               },
               if (settings$standardize) "standardised to z-scores")
    return(if (length(parts) > 0L) paste(parts, collapse = ", "))
  }
  if (settings$test != "individual data") return(NULL)
  weights <- settings$weights
  parts <- c(
    if (is_family(weights)) {
      sprintf("adaptive over the weightings %s",
              paste(member_label(weights$members, weights$beta_shapes), collapse = " and "))
    } else if (identical(weights, "beta")) {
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

#' What a test conditioned on, in one line, or NULL without conditioning.
#' @noRd
describe_condition <- function(condition) {
  if (is.null(condition)) return(NULL)
  if (is.null(condition$variants)) {
    return(sprintf("Conditioned on: %d column(s) of condition", condition$n))
  }
  sprintf("Conditioned on: %d variant(s) (%s)", condition$n, listed(condition$variants))
}

#' Names in a printout: the first few, with how many more.
#' @noRd
listed <- function(x, n = 5L) {
  more <- if (length(x) > n) sprintf(", and %d more", length(x) - n) else ""
  paste0(paste(utils::head(x, n), collapse = ", "), more)
}

#' The per-power table of a test, with the standard errors of estimated
#' p-values.
#' @noRd
power_table <- function(x) {
  table <- if (!is_family(x$settings$weights)) {
    data.frame(power = names(x$statistic), statistic = unname(x$statistic),
               p.value = unname(x$p.value), stringsAsFactors = FALSE)
  } else {
    parts <- do.call(rbind, strsplit(names(x$statistic), ":", fixed = TRUE))
    data.frame(weighting = member_label(parts[, 1L], x$settings$weights$beta_shapes),
               power = parts[, 2L], statistic = unname(x$statistic),
               p.value = unname(x$p.value), stringsAsFactors = FALSE)
  }
  if (!is.null(x[["se"]])) table$se <- unname(x[["se"]])
  table
}

#' The header of both printouts; `detail` adds the study size, the
#' scaling of the scores and the counting rule. Under conditioning it
#' names what the set was conditioned on and the conditioning variants
#' dropped from it (`conditioned_out`).
#' @noRd
print_header <- function(settings, detail, conditioned_out = NULL) {
  cat("Adaptive power-sum test\n")
  cat("Null distribution: ", describe_null(settings), "\n", sep = "")
  if (detail && !is.na(settings$n_subjects)) {
    cat(sprintf("Subjects: %d, covariates: %d, ", settings$n_subjects, settings$n_covariates))
  }
  cat("Features: ", settings$n_features, "\n", sep = "")
  scaling <- describe_scaling(settings)
  if (!is.null(scaling)) cat("Scores: ", scaling, "\n", sep = "")
  condition <- describe_condition(settings$condition)
  if (!is.null(condition)) {
    cat(condition, "\n", sep = "")
    if (length(conditioned_out) > 0L) {
      cat("Dropped from the set as conditioned on: ", listed(conditioned_out), "\n", sep = "")
    }
  }
  if (detail && is_estimated(settings)) {
    plain <- if (settings$n_null > 0) sprintf(" after %s plain draws", draw_count(settings$n_null))
    cat("P-values: ", settings$counting, ", ", draw_count(settings$n_tail_draws), " draws", plain,
        "\n", sep = "")
  } else if (detail) {
    cat("P-values: ", settings$counting, ", B = ", format(settings$n_null), "\n", sep = "")
  }
  cat("\n")
}

#' The table of both printouts, statistics and p-values rounded.
#' @noRd
print_table <- function(table, digits) {
  table$statistic <- signif(table$statistic, digits)
  table$p.value <- format.pval(table$p.value, digits = digits)
  if (!is.null(table$se)) table$se <- signif(table$se, digits)
  print(table, row.names = FALSE)
}

#' The footer of both printouts, naming the power and the weighting whose
#' p-value was the smallest (`smallest`, when the test has weightings).
#' @noRd
print_footer <- function(p_adaptive, digits, se = NULL, smallest = NULL) {
  estimate <- if (!is.null(se)) sprintf(" (estimate, SE %s)", format(signif(se, digits)))
  cat("\nAdaptive p-value: ", format.pval(p_adaptive, digits = digits), estimate, "\n", sep = "")
  if (!is.null(smallest) && !is.na(smallest$weighting)) {
    cat("Smallest p-value: power ", smallest$power, ", weights ", smallest$weighting, "\n",
        sep = "")
  }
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
#'   label such as `"2,1"`; under a family of [weightings()] a weighting
#'   and power such as `"equal:2"`).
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
#' plot(fit, power = "equal:Inf")
NULL

#' @rdname tovl_test-methods
#' @export
print.tovl_test <- function(x, digits = 3, ...) {
  print_header(x$settings, detail = FALSE, x$conditioned_out)
  print_table(power_table(x), digits)
  print_footer(x$p.adaptive, digits, x$se.adaptive, x$smallest)
  floor <- floor_note(x)
  if (!is.null(floor)) cat(strwrap(paste0("Note: ", floor, ".")), sep = "\n")
  invisible(x)
}

#' @rdname tovl_test-methods
#' @export
summary.tovl_test <- function(object, ...) {
  quantiles <- if (!is.null(object$null)) {
    t(apply(base::abs(object$null), 2L, stats::quantile, c(0.5, 0.95, 0.99)))
  }
  structure(list(table = power_table(object), p.adaptive = object$p.adaptive,
                 se.adaptive = object$se.adaptive,
                 settings = object$settings, null_quantiles = quantiles,
                 conditioned_out = object$conditioned_out, smallest = object$smallest),
            class = "summary.tovl_test")
}

#' @rdname tovl_test-methods
#' @export
print.summary.tovl_test <- function(x, digits = 3, ...) {
  print_header(x$settings, detail = TRUE, x$conditioned_out)
  table <- x$table
  if (!is.null(x$null_quantiles)) {
    q <- signif(x$null_quantiles, digits)
    colnames(q) <- paste0("null |T| ", colnames(q))
    table <- cbind(table, q)
  }
  print_table(table, digits)
  print_footer(x$p.adaptive, digits, x$se.adaptive, x$smallest)
  invisible(x)
}

#' Results of a scan over many feature sets
#'
#' A scan ([adaptive_test()] and its siblings with a list of feature sets)
#' returns a "tovl_scan": a list of "tovl_test" objects, one per set.
#' `as.data.frame` gives the results table, one row per set in the scan's
#' order; `print` shows its first rows; `summary` orders it by the adaptive
#' p-value and prints the top sets with the genomic inflation factor.
#'
#' @section The results table: One row per set, with the columns
#'   * `set`: the set's name;
#'   * `chromosome`, `start`, `end`: where the set lies (the chromosome of
#'     its first variant and the span of its variants' positions on it), for
#'     a scan over a genotype source that knows positions (a PLINK fileset),
#'     else `NA`;
#'   * `n_features`: the variants (features) tested; `n_dropped`: the
#'     variants the filters dropped; `n_flipped`: the variants recoded to
#'     count their minor allele; `mac`: the minor allele count of the
#'     observed calls; `n_carriers`: the subjects carrying a minor allele;
#'     `n_imputed`: the missing calls imputed;
#'   * `n_null`: the null draws the set used (an integer; with early
#'     stopping it differs between sets);
#'   * `weights` (`"beta(1,25)"`, `"none"` or `"given"`, or a family of
#'     [weightings()] such as `"beta(1,25)+equal"`) and
#'     `standardized` (whether the scores were z-scores), for individual
#'     data and meta-analyses;
#'   * `p_1`, `p_2`, ..., `p_Inf`: the p-value of each power (under a
#'     family of weightings, of each weighting and power: `p_beta:1`, ...,
#'     `p_equal:Inf`); `p_adaptive`: the adaptive p-value;
#'   * `smallest_power`, `smallest_weighting`: the power and the weighting
#'     whose statistic had the smallest p-value (the weighting NA for
#'     tests without weights);
#'   * `p_adaptive_se`, `estimated`: where some sets' p-values were
#'     estimated by importance sampling (`tails`), the standard error of
#'     their adaptive estimate and which sets they are;
#'   * `conditioned_out`: for a scan with `condition`, the conditioning
#'     variants each set dropped from itself, separated by commas (`""`
#'     for none);
#'   * `p_adaptive_bonferroni`, `p_adaptive_bh`: the adaptive p-values
#'     adjusted by [stats::p.adjust()] over the sets tested (one column per
#'     method of `adjust`);
#'   * `error`: the error of a set whose test failed (`on_error =
#'     "record"`) or that the filters left empty, else `NA`; such a set has
#'     `NA` results.
#'
#'   Columns that do not apply are `NA`: the genotype counts of features
#'   that are not genotypes, and the genotype counts, weights and
#'   `standardized` of scans from summary statistics or grouped scores.
#'   To write the table for a spreadsheet or a paper's supplement:
#'   \preformatted{utils::write.csv(as.data.frame(scan), "scan.csv", row.names = FALSE)
#'   utils::write.table(as.data.frame(scan), "scan.tsv", sep = "\t",
#'                      row.names = FALSE)}
#'
#' @section Summary: `summary` returns the results table ordered by the
#'   adaptive p-value (a data frame of class "summary.tovl_scan"), whose
#'   print shows the null distribution, the sets tested and failed, the
#'   sets passing the Bonferroni threshold at 0.05, the genomic inflation
#'   factor \eqn{\lambda}{lambda} of the adaptive p-values (see
#'   [plot.tovl_scan()]; only with at least 20 sets, as fewer say little)
#'   and the top `n` sets. `plot` draws the QQ plot of the adaptive
#'   p-values or the p-values along the genome ([plot.tovl_scan()]).
#'
#' @param x,object A "tovl_scan" object (or, for its print, a
#'   "summary.tovl_scan").
#' @param row.names,optional Ignored.
#' @param adjust Methods of [stats::p.adjust()] for the adjusted adaptive
#'   p-values (`NULL` for none).
#' @param level `"set"`, the results table; or `"variant"`, for a scan run
#'   with `per_variant = TRUE`, one row per variant of each set with its
#'   single-variant score test: `set`, `variant`, `chromosome` and
#'   `position` (over a genotype source with positions, else `NA`),
#'   `flipped` (whether the allele counted is the other of the one read:
#'   the minor allele coding flipped it), `maf` and `mac` (of observed
#'   calls among the analysed subjects), the score `U` of the coded
#'   genotypes (unweighted, unstandardised), its null variance `V` under the
#'   null model (the variance that the simulation route uses), `z = U /
#'   sqrt(V)` and the two-sided normal p-value `p`.
#' @param n Number of sets shown.
#' @param digits Significant digits of the p-values.
#' @param ... Ignored.
#' @return `as.data.frame` a data frame, `summary` a "summary.tovl_scan"
#'   data frame, `print` `x` invisibly.
#' @name tovl_scan-methods
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
#' scan <- adaptive_test(d$y, sets, d$covariates, n_null = 2000)
#' scan
#' summary(scan)
#' table <- as.data.frame(scan)
#' table[, c("set", "n_features", "mac", "n_null", "p_adaptive", "p_adaptive_bh")]
#' path <- tempfile(fileext = ".csv")
#' utils::write.csv(table, path, row.names = FALSE)
NULL

#' The power or weighting (`field`) of each set's smallest p-value, NA
#' for failed sets.
#' @noRd
info_smallest <- function(x, field) {
  vapply(x, function(test) {
    value <- test$smallest[[field]]
    if (is.null(value)) NA_character_ else value
  }, "", USE.NAMES = FALSE)
}

#' @rdname tovl_scan-methods
#' @export
as.data.frame.tovl_scan <- function(x, row.names = NULL, optional = FALSE,
                                    adjust = c("bonferroni", "BH"),
                                    level = c("set", "variant"), ...) {
  if (match.arg(level) == "variant") return(variant_table(x))
  adjust <- check_adjust(adjust)
  done <- !vapply(x, inherits, NA, "tovl_failed_set")
  # A failed set's row holds its error and NA results.
  per_set <- function(get, na) {
    vapply(x, function(test) if (inherits(test, "tovl_failed_set")) na else get(test), na,
           USE.NAMES = FALSE)
  }
  info <- function(field, na) {
    per_set(function(test) if (is.null(test[[field]])) na else as.vector(test[[field]], typeof(na)),
            na)
  }
  p <- do.call(rbind, lapply(x[done], function(test) test$p.value))
  p_values <- matrix(NA_real_, length(x), if (is.null(p)) 0L else ncol(p),
                     dimnames = list(NULL, if (!is.null(p)) paste0("p_", colnames(p))))
  p_values[done, ] <- p
  p_adaptive <- per_set(function(test) test$p.adaptive, NA_real_)
  adjusted <- lapply(adjust, function(method) stats::p.adjust(p_adaptive, method))
  names(adjusted) <- sprintf("p_adaptive_%s", tolower(adjust))
  where <- set_locations(names(x), attr(x, "positions"))
  table <- data.frame(set = names(x), where,
             n_features = per_set(function(test) as.integer(test$settings$n_features), NA_integer_),
             n_dropped = info("n_dropped", NA_integer_),
             n_flipped = info("n_flipped", NA_integer_),
             mac = info("mac", NA_real_), n_carriers = info("n_carriers", NA_integer_),
             n_imputed = info("n_imputed", NA_integer_),
             n_null = per_set(function(test) as.integer(test$settings$n_null), NA_integer_),
             weights = per_set(function(test) weights_label(test$settings), NA_character_),
             standardized = per_set(function(test) {
               if (has_scaling(test$settings)) test$settings$standardize else NA
             }, NA),
             p_values, p_adaptive = p_adaptive,
             smallest_power = info_smallest(x, "power"),
             smallest_weighting = info_smallest(x, "weighting"),
             row.names = NULL, check.names = FALSE, stringsAsFactors = FALSE)
  # Sets whose p-values were estimated by importance sampling say so, with
  # the standard error of the adaptive estimate.
  se <- info("se.adaptive", NA_real_)
  if (any(!is.na(se))) {
    table$p_adaptive_se <- se
    table$estimated <- !is.na(se)
  }
  # A conditioned scan names the conditioning variants each set dropped.
  conditioned <- per_set(function(test) {
    if (is.null(test$settings$condition)) NA_character_ else
      paste(test$conditioned_out, collapse = ",")
  }, NA_character_)
  if (any(!is.na(conditioned))) table$conditioned_out <- conditioned
  for (method in names(adjusted)) table[[method]] <- adjusted[[method]]
  table$error <- vapply(x, function(test) {
    if (inherits(test, "tovl_failed_set")) test$error else NA_character_
  }, "", USE.NAMES = FALSE)
  table
}

#' The per-variant table of a scan run with `per_variant = TRUE`: one row
#' per variant of each set tested, with the set and, over a source with
#' positions, the chromosome and position.
#' @noRd
variant_table <- function(x) {
  rows <- lapply(names(x), function(set) {
    variants <- x[[set]]$variants
    if (inherits(x[[set]], "tovl_failed_set") || is.null(variants)) return(NULL)
    cbind(set = rep(set, nrow(variants)), variants, stringsAsFactors = FALSE)
  })
  if (all(vapply(x, function(test) is.null(test[["variants"]]), NA))) {
    stop_arg("the scan holds no per-variant results: run it with per_variant = TRUE")
  }
  table <- do.call(rbind, rows)
  positions <- attr(x, "variant_positions")
  at <- if (is.null(positions)) NA_integer_ else match(table$variant, positions$variant)
  where <- if (is.null(positions)) {
    data.frame(chromosome = NA_character_, position = NA_real_)
  } else {
    data.frame(chromosome = as.character(positions$chromosome[at]),
               position = as.numeric(positions$position[at]), stringsAsFactors = FALSE)
  }
  table <- cbind(table[1:2], where, table[-(1:2)], stringsAsFactors = FALSE)
  rownames(table) <- NULL
  table
}

#' The `adjust` methods of [as.data.frame.tovl_scan()], checked.
#' @noRd
check_adjust <- function(adjust) {
  if (is.null(adjust)) return(character())
  if (!is.character(adjust) || anyNA(adjust) || !all(adjust %in% stats::p.adjust.methods) ||
      anyDuplicated(tolower(adjust))) {
    stop_arg("adjust must name methods of p.adjust(), each once: ",
             paste(stats::p.adjust.methods, collapse = ", "))
  }
  adjust
}

#' The chromosome, start and end of each of the sets `sets` from the
#' scan's positions (set, chromosome, position, end), NA without them.
#' @noRd
set_locations <- function(sets, positions) {
  row <- if (is.null(positions)) rep(NA_integer_, length(sets)) else match(sets, positions$set)
  pick <- function(column, na) if (is.null(positions[[column]])) rep(na, length(sets)) else
    positions[[column]][row]
  data.frame(chromosome = as.character(pick("chromosome", NA_character_)),
             start = as.numeric(pick("position", NA_real_)),
             end = as.numeric(pick("end", NA_real_)), stringsAsFactors = FALSE)
}

#' The settings of the first set tested, and the draws of every set
#' tested; NULL when every set failed.
#' @noRd
scan_settings <- function(x) {
  done <- Filter(function(test) !inherits(test, "tovl_failed_set"), x)
  if (length(done) == 0L) return(NULL)
  list(settings = done[[1L]]$settings,
       n_null = vapply(done, function(test) test$settings$n_null, 0),
       n_estimated = sum(vapply(done, function(test) is_estimated(test$settings), NA)))
}

#' The header of a scan's printouts: how many sets, how their null
#' distributions were formed (`used`, from [scan_settings()]) and how their
#' scores were scaled.
#' @noRd
print_scan_header <- function(n_sets, used) {
  cat("Scan of", n_sets, "feature sets")
  if (!is.null(used)) {
    counted <- used$settings
    counted$n_tail_draws <- NA_integer_
    cat("; null distribution:", describe_null(counted, used$n_null))
    if (length(unique(used$n_null)) > 1L) cat(" per set")
  }
  cat("\n")
  if (!is.null(used) && used$n_estimated > 0L) {
    cat(sprintf(paste("Estimated: %d set(s) by importance sampling after their plain draws,",
                      "p-values with standard errors (p_adaptive_se)\n"), used$n_estimated))
  }
  scaling <- if (!is.null(used)) describe_scaling(used$settings)
  if (!is.null(scaling)) cat("Scores: ", scaling, "\n", sep = "")
  condition <- if (!is.null(used)) describe_condition(used$settings$condition)
  if (!is.null(condition)) cat(condition, "\n", sep = "")
}

#' The columns of a results table that a printout shows: where the sets
#' lie and their genotype counts when known, the p-values, and the errors
#' when a set failed.
#' @noRd
printed_columns <- function(table, p_columns) {
  known <- function(column) !all(is.na(table[[column]]) | table[[column]] %in% "")
  shown <- c("set", Filter(known, c("chromosome", "start", "n_features", "mac", "n_carriers",
                                    "conditioned_out")),
             "n_null", p_columns, if (known("error")) "error")
  table <- table[shown]
  # Base pairs in full, not as 2.00e+06 under the p-values' digits.
  if (!is.null(table$start)) table$start <- format(table$start, scientific = FALSE, trim = TRUE)
  table
}

#' @rdname tovl_scan-methods
#' @export
print.tovl_scan <- function(x, n = 10, digits = 3, ...) {
  print_scan_header(length(x), scan_settings(x))
  cat("\n")
  table <- as.data.frame(x, adjust = NULL)
  shown <- printed_columns(table, grep("^p_", names(table), value = TRUE))
  print(utils::head(shown, n), row.names = FALSE, digits = digits)
  if (nrow(table) > n) cat("... and", nrow(table) - n, "more sets\n")
  invisible(x)
}

#' @rdname tovl_scan-methods
#' @export
summary.tovl_scan <- function(object, adjust = c("bonferroni", "BH"), ...) {
  table <- as.data.frame(object, adjust = adjust)
  p <- table$p_adaptive[!is.na(table$p_adaptive)]
  threshold <- 0.05 / length(p)
  header <- list(n_sets = length(object), used = scan_settings(object), n_tested = length(p),
                 threshold = threshold, n_passing = sum(p <= threshold),
                 lambda = if (length(p) > 0L) inflation_factor(p) else NA_real_)
  structure(table[order(table$p_adaptive), , drop = FALSE],
            class = c("summary.tovl_scan", "data.frame"), header = header)
}

#' @rdname tovl_scan-methods
#' @export
print.summary.tovl_scan <- function(x, n = 10, digits = 3, ...) {
  header <- attr(x, "header")
  table <- structure(x, class = "data.frame", header = NULL)
  # Rows bound from elsewhere have lost the header: a plain data frame.
  if (is.null(header)) {
    print(table, digits = digits, ...)
    return(invisible(x))
  }
  print_scan_header(header$n_sets, header$used)
  cat(sprintf("Sets tested: %d, failed or empty: %d; passing 0.05 / %d = %.3g: %d\n",
              header$n_tested, header$n_sets - header$n_tested, header$n_tested,
              header$threshold, header$n_passing))
  cat(lambda_note(header$lambda, header$n_tested), "\n\n", sep = "")
  shown <- printed_columns(table, c("p_adaptive", grep("^p_adaptive_", names(table), value = TRUE)))
  cat("Top sets by the adaptive p-value:\n")
  print(utils::head(shown, n), row.names = FALSE, digits = digits)
  if (nrow(table) > n) cat("... and", nrow(table) - n, "more sets\n")
  invisible(x)
}

#' The genomic inflation factor: the median chi-square(1) quantile of the
#' p-values over its expected value under uniform p-values.
#' @noRd
inflation_factor <- function(p) {
  stats::median(stats::qchisq(p, 1, lower.tail = FALSE)) / stats::qchisq(0.5, 1)
}

#' The fewest sets whose genomic inflation factor a plot or summary shows:
#' the median of fewer p-values says little about inflation.
#' @noRd
lambda_min_sets <- 20L

#' The inflation factor of `n` sets in words, or why it is not shown.
#' @noRd
lambda_note <- function(lambda, n) {
  if (n >= lambda_min_sets) return(sprintf("Genomic inflation factor: lambda = %.3f", lambda))
  sprintf("Genomic inflation factor not shown: %d set(s), fewer than %d", n, lambda_min_sets)
}
