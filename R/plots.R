# Plots of a test (its p-values, or the null distribution of a statistic)
# and of a scan (the QQ plot of its p-values with the genomic inflation
# factor, and -log10 p along the genome); and the legend placement that all
# plots of the package share.

#' Plot the p-values of a scan
#'
#' `type = "qq"` draws the QQ plot of the adaptive p-values of the sets (or,
#' with `power`, of the p-values of that power) against the uniform
#' distribution, on the \eqn{-\log_{10}}{-log10} scale. The i-th smallest
#' of n p-values is set against its expected value \eqn{i / (n + 1)}; the
#' grey band holds, at each i, the central 95% of the i-th smallest of n
#' uniform values (a Beta(i, n + 1 - i) distribution), so it is pointwise,
#' not simultaneous. The genomic inflation factor printed on the plot is
#' \deqn{\lambda = \frac{\mathrm{median}_s\, Q(1 - p_s)}{Q(1/2)}}{
#' lambda = median(qchisq(1 - p, 1)) / qchisq(0.5, 1)}
#' with Q the quantile function of the chi-square distribution with one
#' degree of freedom: about 1 when the p-values are uniform, above 1 when
#' they are inflated. It is printed only for 20 sets or more (the median of
#' fewer p-values says little), and otherwise left out with a note.
#' Permutation and simulation p-values are at least 1 / (`n_null` + 1), so
#' the points flatten out at \eqn{\log_{10}}{log10}(`n_null` + 1).
#'
#' `type = "genome"` draws \eqn{-\log_{10}}{-log10} p of every set at its
#' position, chromosome after chromosome (in numeric order, then the named
#' ones, or in the order of the levels of a factor), with a dashed line at
#' `level` divided by the number of sets (Bonferroni), or at `level` itself
#' when `bonferroni = FALSE`, and the names of the `labels` sets of smallest
#' p-value (those that fit without overlapping). Chromosome names that would
#' overlap go on two staggered rows, and where even those overlap some are
#' left out; a scan of one chromosome gets an axis of positions in Mb. The
#' positions come from `positions` or, when that is `NULL`, from the scan
#' itself (scans over a PLINK fileset carry the positions of their sets:
#' the chromosome and first base pair of each set's variants). Sets whose
#' test failed (`on_error = "record"`) have no p-value and are left out of
#' both plots.
#'
#' Under its title each plot says what made the p-values: the route
#' (permutation or simulation), the null model or kind of test, the weights
#' and z-scores of individual data, and the null draws (a range when the
#' sets stopped at different depths).
#'
#' @param x A "tovl_scan" object (a scan by [adaptive_test()] or its
#'   siblings).
#' @param type `"qq"` or `"genome"`.
#' @param power `NULL` for the adaptive p-values, or one of the powers of the
#'   scan (for example `2` or `Inf`); under a family of [weightings()], a
#'   column's label such as `"equal:Inf"`.
#' @param positions `NULL`, or a data frame with one row per set and columns
#'   `set` (the names of the sets, as in `as.data.frame(x)$set`),
#'   `chromosome` and `position` (a number, for example the first base pair
#'   of the set). Rows of other sets are ignored.
#' @param level The family-wise significance level of the line of the genome
#'   plot.
#' @param bonferroni Whether that line is at `level` over the number of
#'   sets.
#' @param labels How many of the sets of smallest p-value the genome plot
#'   names (0 for none).
#' @param ... Further arguments to [graphics::plot()].
#' @return The genomic inflation factor \eqn{\lambda}{lambda} of the p-values
#'   plotted, invisibly (for both types).
#' @seealso [as.data.frame.tovl_scan()] for the p-values as a table.
#' @export
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' sets <- lapply(split(seq_len(ncol(d$G)), d$genes), function(j) d$G[, j])
#' scan <- adaptive_test(d$y, sets, d$covariates, n_null = 200)
#' plot(scan)
#' plot(scan, power = "equal:Inf")
#' positions <- data.frame(set = c("A", "B", "C"), chromosome = c(1, 1, 2),
#'                         position = c(1.2e6, 3.4e6, 0.8e6))
#' plot(scan, type = "genome", positions = positions)
plot.tovl_scan <- function(x, type = c("qq", "genome"), power = NULL,
                           positions = NULL, level = 0.05, bonferroni = TRUE,
                           labels = 3, ...) {
  type <- match.arg(type)
  table <- as.data.frame(x, adjust = NULL)
  # A set whose test failed (on_error = "record") has no p-value to plot.
  table <- table[!is.na(table$p_adaptive), , drop = FALSE]
  plotted <- scan_pvalues(table, power)
  lambda <- inflation_factor(plotted$p)
  used <- scan_settings(x)
  what <- if (is.null(used)) "" else describe_panel(used$settings, used$n_null)
  if (type == "qq") {
    qq_plot(plotted$p, lambda, plotted$what, what, ...)
  } else {
    labels <- check_count(labels, "labels")
    where <- set_positions(table$set, if (is.null(positions)) attr(x, "positions") else positions)
    threshold <- significance_line(level, bonferroni, nrow(table))
    genome_plot(plotted$p, where, table$set, labels, threshold, lambda, plotted$what, what, ...)
  }
  invisible(lambda)
}

#' The label of the statistic a plot asks for: a power, or a label such as
#' "equal:Inf" (a family's weighting and power).
#' @noRd
power_label <- function(power) {
  if (is.character(power)) power else power_labels(check_powers(power, "power"))
}

#' The p-values of a scan's table that a plot shows, adaptive (`power`
#' NULL) or of one power, and what they are called on the axes.
#' @noRd
scan_pvalues <- function(table, power) {
  if (is.null(power)) return(list(p = table$p_adaptive, what = "adaptive p-value"))
  label <- power_label(power)
  scanned <- sub("^p_", "", setdiff(grep("^p_", names(table), value = TRUE), "p_adaptive"))
  if (length(label) != 1L || !label %in% scanned) {
    stop_arg("power must be one of the powers of the scan: ", paste(scanned, collapse = ", "))
  }
  list(p = table[[paste0("p_", label)]], what = sprintf("p-value of power %s", label))
}

#' The p-value of the significance line over `n` sets and its legend entry.
#' @noRd
significance_line <- function(level, bonferroni, n) {
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1) {
    stop_arg("level must be a single number between 0 and 1")
  }
  if (check_flag(bonferroni, "bonferroni")) {
    list(p = level / n, label = sprintf("%g / %d sets", level, n))
  } else {
    list(p = level, label = sprintf("p = %g", level))
  }
}

#' The lambda entry of a legend over `n` p-values, as plotmath so that
#' every device can draw the Greek letter; with too few p-values, a note
#' that it is left out.
#' @noRd
lambda_label <- function(lambda, n) {
  if (n < lambda_min_sets) return(sprintf("no lambda: %d sets < %d", n, lambda_min_sets))
  bquote(lambda == .(sprintf("%.3f", lambda)))
}

#' The line under a plot's title saying what made it.
#' @noRd
subtitle <- function(text) {
  graphics::mtext(text, side = 3, line = 0.35, cex = 0.8 * graphics::par("cex"))
}

#' QQ plot of p-values against the uniform with a pointwise 95% band;
#' `made` says what made them.
#' @noRd
qq_plot <- function(p, lambda, what, made, ...) {
  n <- length(p)
  i <- seq_len(n)
  expected <- -log10(i / (n + 1))
  observed <- -log10(sort(p))
  lower <- -log10(stats::qbeta(0.975, i, n + 1 - i))
  upper <- -log10(stats::qbeta(0.025, i, n + 1 - i))
  band <- grDevices::gray(0.85)
  labels <- as.expression(list(lambda_label(lambda, n), "95% pointwise band"))
  xlim <- c(0, max(expected))
  room <- legend_room(labels, xlim, max(observed, upper), left = expected,
                      height = pmax(observed, upper))
  graphics::plot(expected, observed, type = "n", xlim = xlim, ylim = c(0, room$top),
                 xlab = "expected -log10 p", ylab = sprintf("observed -log10 %s", what),
                 main = sprintf("QQ plot of the %ss", what), ...)
  subtitle(made)
  graphics::polygon(c(expected, rev(expected)), c(lower, rev(upper)), col = band,
                    border = NA)
  graphics::abline(0, 1, col = grDevices::gray(0.4))
  graphics::points(expected, observed, pch = 20)
  graphics::legend(room$corner, legend = labels, pch = c(NA, 15), col = c(NA, band),
                   pt.cex = 2, bty = "n")
}

#' The chromosome and position of each of `sets`, from the data frame
#' `positions` (set, chromosome, position).
#' @noRd
set_positions <- function(sets, positions) {
  if (is.null(positions)) {
    stop_arg("type = \"genome\" needs the positions of the sets: give positions, a data ",
             "frame with columns set, chromosome and position")
  }
  if (!is.data.frame(positions) ||
      !all(c("set", "chromosome", "position") %in% names(positions))) {
    stop_arg("positions must be a data frame with columns set, chromosome and position")
  }
  named <- as.character(positions$set)
  row <- match(sets, named)
  missing <- sets[is.na(row)]
  if (length(missing) > 0L) {
    stop_arg("positions has no row for ", length(missing), " set(s): ",
             paste(utils::head(missing, 5L), collapse = ", "),
             if (length(missing) > 5L) ", ...")
  }
  twice <- unique(named[duplicated(named) & named %in% sets])
  if (length(twice) > 0L) {
    stop_arg("positions has more than one row for set(s): ",
             paste(utils::head(twice, 5L), collapse = ", "))
  }
  where <- positions[row, c("chromosome", "position")]
  if (anyNA(where$chromosome)) stop_arg("positions must give a chromosome for every set")
  if (!is.numeric(where$position) || !all(is.finite(where$position))) {
    stop_arg("positions$position must be finite numbers")
  }
  where
}

#' Chromosome names in genome order: numbers (with or without "chr") in
#' numeric order, then the others (X, Y, MT, ...) alphabetically; a factor
#' keeps the order of its levels.
#' @noRd
chromosome_order <- function(chromosome) {
  if (is.factor(chromosome)) return(levels(droplevels(chromosome)))
  names <- unique(as.character(chromosome))
  number <- suppressWarnings(as.numeric(sub("^chr", "", names, ignore.case = TRUE)))
  names[order(is.na(number), number, names)]
}

#' -log10 p of every set at its place along the genome, chromosomes side by
#' side in alternating colours, with the significance line and the names of
#' the `n_labels` sets of smallest p-value (as many as fit without
#' overlapping); `made` says what made the p-values. On one chromosome the
#' axis gives the position in Mb.
#' @noRd
genome_plot <- function(p, where, sets, n_labels, threshold, lambda, what, made, ...) {
  chromosomes <- chromosome_order(where$chromosome)
  chr <- match(as.character(where$chromosome), chromosomes)
  one <- length(chromosomes) == 1L
  # A chromosome spans from its start (0) to its last set, so that sets sit
  # where they are on it and longer chromosomes take more room.
  start <- pmin(0, vapply(split(where$position, chr), min, 0))
  width <- vapply(split(where$position, chr), max, 0) - start
  # Gaps of 5% of the genome in all keep neighbouring chromosomes apart;
  # with every set at 0 the sets are simply spaced by one.
  gap <- if (sum(width) > 0) 0.05 * sum(width) / max(1, length(width) - 1) else 1
  left <- cumsum(c(0, utils::head(width + gap, -1L)))
  at <- where$position - start[chr] + left[chr]
  y <- -log10(p)
  line <- -log10(threshold$p)
  xlim <- range(at) + if (diff(range(at)) > 0) 0 else c(-1, 1)
  labels <- as.expression(list(lambda_label(lambda, length(p)), threshold$label))
  named <- utils::head(order(p), n_labels)
  # Room above the named sets for their names.
  raised <- y
  raised[named] <- y[named] * 1.12
  room <- legend_room(labels, xlim, max(raised, line), left = at, height = raised,
                      lines_y = line)
  colours <- c("#1F4E79", "#7FA7CF")
  xlab <- if (one) sprintf("position on chromosome %s (Mb)", chromosomes) else "chromosome"
  graphics::plot(at, y, pch = 20, col = colours[(chr - 1L) %% 2L + 1L], xaxt = "n",
                 xlim = xlim, ylim = c(0, room$top), xlab = "",
                 ylab = sprintf("-log10 %s", what),
                 main = sprintf("%ss along the genome", capitalise(what)), ...)
  subtitle(made)
  rows <- if (one) {
    ticks <- pretty(where$position / 1e6)
    graphics::axis(1, at = ticks * 1e6 - start + left, labels = format(ticks))
    1L
  } else {
    chromosome_axis(left + width / 2, chromosomes)
  }
  graphics::title(xlab = xlab, line = graphics::par("mgp")[1L] + 0.6 * (rows - 1L))
  graphics::abline(h = line, lty = 2, col = "red")
  box <- graphics::legend(room$corner, legend = labels, lty = c(NA, 2), col = c(NA, "red"),
                          bty = "n")$rect
  name_points(at[named], y[named], sets[named], box)
}

#' The chromosome names under the axis at `at`: on one row where they fit,
#' else on two staggered rows, and where even those overlap a name is left
#' out. Returns the rows used.
#' @noRd
chromosome_axis <- function(at, names) {
  half <- graphics::strwidth(names, cex = graphics::par("cex.axis")) / 2 * 1.3
  fits <- function(k) all(utils::head(at + half, -k) <= at[-seq_len(k)] - half[-seq_len(k)])
  rows <- if (length(at) < 2L || fits(1L)) 1L else 2L
  row_end <- rep(-Inf, rows)
  for (i in seq_along(at)) {
    row <- (i - 1L) %% rows + 1L
    if (at[i] - half[i] < row_end[row]) next
    graphics::axis(1, at = at[i], labels = names[i], tick = FALSE, line = row - 1L,
                   mgp = c(3, if (row == 1L) 1 else 0.6, 0))
    row_end[row] <- at[i] + half[i]
  }
  rows
}

#' The names `text` above the points (`x`, `y`), in that order, each where it
#' overlaps no name already placed and not the legend's box `box`: above
#' the point, else to its right or left; a name with no free place is left
#' out.
#' @noRd
name_points <- function(x, y, text, box) {
  usr <- graphics::par("usr")
  width <- graphics::strwidth(text, cex = 0.75)
  height <- graphics::strheight("M", cex = 0.75) * 1.4
  pad <- graphics::strwidth("m", cex = 0.75) / 2
  placed <- list(c(box$left, box$left + box$w, box$top - box$h, box$top))
  overlaps <- function(r) {
    any(vapply(placed, function(q) r[1L] < q[2L] && q[1L] < r[2L] && r[3L] < q[4L] &&
                 q[3L] < r[4L], NA))
  }
  for (i in seq_along(x)) {
    candidates <- list(
      list(rect = c(x[i] - width[i] / 2, x[i] + width[i] / 2, y[i] + pad, y[i] + pad + height),
           pos = 3L),
      list(rect = c(x[i] + pad, x[i] + pad + width[i], y[i] - height / 2, y[i] + height / 2),
           pos = 4L),
      list(rect = c(x[i] - pad - width[i], x[i] - pad, y[i] - height / 2, y[i] + height / 2),
           pos = 2L))
    for (candidate in candidates) {
      r <- candidate$rect
      inside <- r[1L] >= usr[1L] && r[2L] <= usr[2L] && r[4L] <= usr[4L]
      if (inside && !overlaps(r)) {
        graphics::text(x[i], y[i], text[i], pos = candidate$pos, cex = 0.75, offset = 0.3)
        placed[[length(placed) + 1L]] <- r
        break
      }
    }
  }
}

#' `text` with its first letter in upper case.
#' @noRd
capitalise <- function(text) {
  paste0(toupper(substring(text, 1L, 1L)), substring(text, 2L))
}

#' Where a legend of `labels` goes so that it covers no data: the top corner
#' ("topright" or "topleft") that no vertical line at `lines_x` crosses and
#' that has the least under it, and the upper y limit `top` (at least the
#' given one) that keeps everything under that corner below the legend. The
#' data are bars from `left` to `right` of the given `height` (points when
#' `right` is `left`) and horizontal lines at `lines_y`; `xlim` is the x
#' range the plot will have, both axes extended by 4% as R's default does.
#' Sizes come from the current device and par() before the plot is drawn.
#' @noRd
legend_room <- function(labels, xlim, top, left, right = left, height,
                        lines_x = numeric(), lines_y = numeric()) {
  char <- graphics::par("cin") * graphics::par("cex")
  # Text, symbol or line segment and the legend's inner margins.
  inches <- c(max(graphics::strwidth(labels, units = "inches")) + 5 * char[1L],
              (length(labels) + 1) * char[2L])
  size <- inches / graphics::par("pin")
  usr <- xlim + c(-0.04, 0.04) * diff(xlim)
  span <- size[1L] * diff(usr)
  corners <- list(topright = c(usr[2L] - span, usr[2L]),
                  topleft = c(usr[1L], usr[1L] + span))
  crossed <- vapply(corners, function(r) any(lines_x >= r[1L] & lines_x <= r[2L]), TRUE)
  under <- vapply(corners, function(r) {
    max(0, height[right >= r[1L] & left <= r[2L]], lines_y)
  }, 0)
  best <- order(crossed, under)[1L]
  # The y axis spans top * (-0.04, 1.04); the legend's lower edge, a share
  # size[2] of that span below its top, must clear what lies under it.
  free <- max(1.04 - 1.08 * size[2L], 0.25)
  list(corner = names(corners)[best], top = max(top, 1.02 * under[[best]] / free))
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
    subtitle(describe_panel(x$settings))
    graphics::abline(h = -log10(x$p.adaptive), col = "red", lwd = 2)
    graphics::legend(room$corner, "adaptive p-value", col = "red", lwd = 2, bty = "n")
    return(invisible(x))
  }
  if (is.null(power)) {
    null <- x$null_minp
    observed <- min(x$p.value)
    xlab <- if (is_family(x$settings$weights)) {
      "smallest p-value over the powers and weightings"
    } else {
      "smallest p-value over the powers"
    }
    main <- sprintf("Smallest p-value (adaptive p = %s)",
                    format.pval(x$p.adaptive, digits = 3))
  } else {
    label <- power_label(power)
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
  subtitle(describe_panel(x$settings))
  graphics::abline(v = observed, col = "red", lwd = 2)
  graphics::legend(room$corner, "observed", col = "red", lwd = 2, bty = "n")
  invisible(x)
}
