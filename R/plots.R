# Plots of a scan: the QQ plot of its p-values with the genomic inflation
# factor, and -log10 p along the genome; and the legend placement that all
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
#' \deqn{\lambda = \frac{\mathrm{median}_s\, F^{-1}(1 - p_s)}{F^{-1}(1/2)}}{
#' lambda = median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1)}
#' with F the chi-square distribution function with one degree of freedom:
#' about 1 when the p-values are uniform, above 1 when they are inflated.
#' Permutation and simulation p-values are at least 1 / (`n_null` + 1), so
#' the points flatten out at \eqn{\log_{10}}{log10}(`n_null` + 1).
#'
#' `type = "genome"` draws \eqn{-\log_{10}}{-log10} p of every set at its
#' position, chromosome after chromosome (in numeric order, then the named
#' ones, or in the order of the levels of a factor), with a dashed line at
#' `level` divided by the number of sets (Bonferroni), or at `level` itself
#' when `bonferroni = FALSE`. The positions come from `positions` or, when
#' that is `NULL`, from the scan itself (scans over a PLINK fileset carry the
#' positions of their sets: the chromosome and base pair of each set's first
#' variant). Sets whose test failed (`on_error = "record"`) have no p-value
#' and are left out of both plots.
#'
#' @param x A "tovl_scan" object (a scan by [adaptive_test()] or its
#'   siblings).
#' @param type `"qq"` or `"genome"`.
#' @param power `NULL` for the adaptive p-values, or one of the powers of the
#'   scan (for example `2` or `Inf`).
#' @param positions `NULL`, or a data frame with one row per set and columns
#'   `set` (the names of the sets, as in `as.data.frame(x)$set`),
#'   `chromosome` and `position` (a number, for example the first base pair
#'   of the set). Rows of other sets are ignored.
#' @param level The family-wise significance level of the line of the genome
#'   plot.
#' @param bonferroni Whether that line is at `level` over the number of
#'   sets.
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
#' plot(scan, power = Inf)
#' positions <- data.frame(set = c("A", "B", "C"), chromosome = c(1, 1, 2),
#'                         position = c(1.2e6, 3.4e6, 0.8e6))
#' plot(scan, type = "genome", positions = positions)
plot.tovl_scan <- function(x, type = c("qq", "genome"), power = NULL,
                           positions = NULL, level = 0.05, bonferroni = TRUE,
                           ...) {
  type <- match.arg(type)
  table <- as.data.frame(x)
  # A set whose test failed (on_error = "record") has no p-value to plot.
  table <- table[!is.na(table$p_adaptive), , drop = FALSE]
  plotted <- scan_pvalues(table, power)
  lambda <- inflation_factor(plotted$p)
  if (type == "qq") {
    qq_plot(plotted$p, lambda, plotted$what, ...)
  } else {
    where <- set_positions(table$set, if (is.null(positions)) attr(x, "positions") else positions)
    threshold <- significance_line(level, bonferroni, nrow(table))
    genome_plot(plotted$p, where, threshold, lambda, plotted$what, ...)
  }
  invisible(lambda)
}

#' The p-values of a scan's table that a plot shows, adaptive (`power`
#' NULL) or of one power, and what they are called on the axes.
#' @noRd
scan_pvalues <- function(table, power) {
  if (is.null(power)) return(list(p = table$p_adaptive, what = "adaptive p-value"))
  label <- power_labels(check_powers(power, "power"))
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

#' The genomic inflation factor: the median chi-square(1) quantile of the
#' p-values over its expected value under uniform p-values.
#' @noRd
inflation_factor <- function(p) {
  stats::median(stats::qchisq(p, 1, lower.tail = FALSE)) / stats::qchisq(0.5, 1)
}

#' The lambda entry of a legend, as plotmath so that every device can draw
#' the Greek letter.
#' @noRd
lambda_label <- function(lambda) {
  bquote(lambda == .(sprintf("%.3f", lambda)))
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

#' QQ plot of p-values against the uniform with a pointwise 95% band.
#' @noRd
qq_plot <- function(p, lambda, what, ...) {
  n <- length(p)
  i <- seq_len(n)
  expected <- -log10(i / (n + 1))
  observed <- -log10(sort(p))
  lower <- -log10(stats::qbeta(0.975, i, n + 1 - i))
  upper <- -log10(stats::qbeta(0.025, i, n + 1 - i))
  band <- grDevices::gray(0.85)
  labels <- as.expression(list(lambda_label(lambda), "95% pointwise band"))
  xlim <- c(0, max(expected))
  room <- legend_room(labels, xlim, max(observed, upper), left = expected,
                      height = pmax(observed, upper))
  graphics::plot(expected, observed, type = "n", xlim = xlim, ylim = c(0, room$top),
                 xlab = "expected -log10 p", ylab = sprintf("observed -log10 %s", what),
                 main = sprintf("QQ plot of the %ss", what), ...)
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
#' side in alternating colours, with the significance line.
#' @noRd
genome_plot <- function(p, where, threshold, lambda, what, ...) {
  chromosomes <- chromosome_order(where$chromosome)
  chr <- match(as.character(where$chromosome), chromosomes)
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
  labels <- as.expression(list(lambda_label(lambda), threshold$label))
  room <- legend_room(labels, xlim, max(y, line), left = at, height = y,
                      lines_y = line)
  colours <- c("#1F4E79", "#7FA7CF")
  graphics::plot(at, y, pch = 20, col = colours[(chr - 1L) %% 2L + 1L], xaxt = "n",
                 xlim = xlim, ylim = c(0, room$top), xlab = "chromosome",
                 ylab = sprintf("-log10 %s", what),
                 main = sprintf("%ss along the genome", capitalise(what)), ...)
  graphics::axis(1, at = left + width / 2, labels = chromosomes, tick = FALSE)
  graphics::abline(h = line, lty = 2, col = "red")
  graphics::legend(room$corner, legend = labels, lty = c(NA, 2), col = c(NA, "red"),
                   bty = "n")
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
