# combine_scans(): the results of scans run in parts (scan_control(chunk =
# c(k, K)), one job each) or over separate sets (one job per chromosome)
# joined into one scan, whose table, adjusted p-values and plots cover
# every set.

#' Join scans run in parts into one scan
#'
#' A genome scan is often run as an array of jobs: each job the k-th of K
#' parts of the sets (`control = scan_control(chunk = c(k, K))`, every job
#' with the same seed), or one job per chromosome. `combine_scans()` joins
#' their results into one "tovl_scan", so that [as.data.frame()] adjusts
#' the p-values (Bonferroni, BH) over all the sets and [summary()],
#' [plot()] and \eqn{\lambda}{lambda} cover the whole.
#'
#' Parts of one scan are checked to be complete (each of the K parts once,
#' in any order) and of the same scan (the same sets, inputs, settings and
#' seed; the error names what differs); joined in their order, they equal
#' the scan run whole, bit for bit. Scans that are not parts are joined in
#' the order given; a set name may appear in only one of them.
#'
#' @param ... "tovl_scan" objects, or one list of them (such as
#'   `lapply(files, readRDS)`).
#' @return A "tovl_scan" of every set of the scans.
#' @seealso [scan_control()], [as.data.frame.tovl_scan()]
#' @export
#' @examples
#' d <- tovl_example
#' sets <- split(colnames(d$G), d$genes)
#' part <- function(k) {
#'   set.seed(1)
#'   adaptive_test(d$y, d$G, d$covariates, n_null = 500, sets = sets,
#'                 control = scan_control(chunk = c(k, 2)))
#' }
#' whole <- combine_scans(part(2), part(1))
#' as.data.frame(whole)[, c("set", "p_adaptive", "p_adaptive_bh")]
combine_scans <- function(...) {
  scans <- list(...)
  if (length(scans) == 1L && is.list(scans[[1L]]) && !inherits(scans[[1L]], "tovl_scan")) {
    scans <- scans[[1L]]
  }
  if (length(scans) == 0L || !all(vapply(scans, inherits, NA, "tovl_scan"))) {
    stop_arg("combine_scans() joins scans: give \"tovl_scan\" objects, or one list of them")
  }
  chunks <- lapply(scans, attr, "chunk")
  is_part <- !vapply(chunks, is.null, NA)
  if (any(is_part)) {
    if (!all(is_part)) {
      which_scans <- function(i) {
        sprintf("scan%s %s %s", if (length(i) > 1L) "s" else "", paste(i, collapse = ", "),
                if (length(i) > 1L) "are" else "is")
      }
      stop_arg(which_scans(which(!is_part)), " not a part of a scan (scan_control(chunk = )) ",
               "but ", which_scans(which(is_part)), ": join the parts of a scan alone, ",
               "then the result with other scans")
    }
    scans <- scans[order_parts(chunks)]
  }
  sets <- unlist(lapply(scans, names))
  if (anyDuplicated(sets)) {
    stop_arg("set '", sets[anyDuplicated(sets)], "' is in more than one of the scans")
  }
  joined <- structure(unlist(lapply(scans, unclass), recursive = FALSE), class = "tovl_scan")
  # Where the sets and, with per-variant results, their variants lie.
  for (where in list(c("positions", "set"), c("variant_positions", "variant"))) {
    table <- joined_positions(lapply(scans, attr, where[1L]), where[2L])
    if (!is.null(table)) attr(joined, where[1L]) <- table
  }
  joined
}

#' The order of the parts `chunks` (each the "chunk" attribute of a scan)
#' of one scan, refusing parts of other scans, a part twice or a part
#' missing.
#' @noRd
order_parts <- function(chunks) {
  first <- chunks[[1L]]
  for (i in seq_along(chunks)) {
    if (chunks[[i]]$parts != first$parts) {
      stop_arg(sprintf("scan %d is a part of %d, scan 1 a part of %d: they split other scans",
                       i, chunks[[i]]$parts, first$parts))
    }
    difference <- fingerprint_difference(chunks[[i]]$fingerprint, first$fingerprint)
    if (!is.null(difference)) {
      stop_arg(sprintf("scan %d (part %d of %d) is of another scan than scan 1: %s", i,
                       chunks[[i]]$part, first$parts, difference))
    }
  }
  part <- vapply(chunks, `[[`, 0L, "part")
  if (anyDuplicated(part)) {
    stop_arg(sprintf("part %d of %d is given twice", part[anyDuplicated(part)], first$parts))
  }
  missing <- setdiff(seq_len(first$parts), part)
  if (length(missing) > 0L) {
    several <- length(missing) > 1L
    stop_arg(sprintf("part%s %s of %d %s missing: run %s with scan_control(chunk = c(k, %d)) ",
                     if (several) "s" else "", paste(missing, collapse = ", "), first$parts,
                     if (several) "are" else "is", if (several) "them" else "it", first$parts),
             "and the same seed")
  }
  order(part)
}

#' The positions of the sets (or variants) of scans joined, tables keyed
#' by the column `key`: those of one scan when every scan has the same
#' (parts of a scan have the whole's), else all of them, each key once.
#' @noRd
joined_positions <- function(positions, key) {
  positions <- Filter(Negate(is.null), positions)
  if (length(positions) == 0L) return(NULL)
  if (all(vapply(positions, identical, NA, positions[[1L]]))) return(positions[[1L]])
  all <- do.call(rbind, positions)
  all <- all[!duplicated(all[[key]]), , drop = FALSE]
  rownames(all) <- NULL
  all
}
