# Sets from the genome: windows over a source's positions, ranges of genes
# (a data frame or a BED file) with flanks, PLINK .set files, and group
# files that map variants to genes with an annotation for masks. Each gives
# the named list of variant names that adaptive_test()'s `sets` takes.

#' Sets of variants from positions and annotation files
#'
#' Builders of the `sets` of a scan ([adaptive_test()] with a genotype
#' source): each returns a named list of variant names (positions in the
#' source where it has no names), one element per set, in the order of the
#' genome or of the file; sets that hold no variant of the source are left
#' out.
#'
#' * `window_sets()`: windows of `width` base pairs every `step` base pairs
#'   along each chromosome, from the first variant's position; named
#'   "chromosome:start-end".
#' * `range_sets()`: the variants within each range of `ranges` widened by
#'   `flank` base pairs on each side: a data frame with columns "set",
#'   "chromosome", "start" and "end" (1-based, inclusive), or the path of a
#'   BED file (chromosome, 0-based start, end, name; a "track" or "browser"
#'   line and "#" comments are skipped).
#' * `plink_sets()`: the sets of a PLINK .set file: a set's name, its
#'   variant IDs, then "END"; IDs the source does not hold are left out.
#' * `group_sets()`: a group file of one variant per line with its set
#'   (gene) and annotation, as columns "variant", "set", "annotation" of a
#'   data frame or a whitespace-separated file (with or without a header
#'   line of those names). With `masks`, a named list of annotation values,
#'   each set gives one set per mask of the variants whose annotation is
#'   among the mask's values, named "set:mask", such as
#'   `masks = list(lof = "LoF", missense_lof = c("missense", "LoF"))`.
#' @param source A genotype source ([plink_genotypes()], [vcf_genotypes()],
#'   [matrix_genotypes()] with positions, ...).
#' @param width,step The window width and the step between window starts,
#'   in base pairs.
#' @param min_variants The fewest variants a set keeps.
#' @param ranges A data frame of ranges or the path of a BED file.
#' @param flank Base pairs added on each side of every range.
#' @param path The path of the file.
#' @param groups A data frame with columns "variant", "set" and
#'   "annotation", or the path of a group file.
#' @param masks `NULL` (one set of all its variants per set), or a named
#'   list of annotation values.
#' @return A named list of character vectors (variant names), or integer
#'   vectors where the source's variants have no names.
#' @seealso [adaptive_test()], [genotype_sources].
#' @name set_builders
#' @examples
#' prefix <- file.path(system.file("extdata", package = "Tovl"), "tovl_example")
#' geno <- plink_genotypes(prefix)
#' window_sets(geno, width = 5000, step = 2500)[1:2]
#' genes <- data.frame(set = c("g1", "g2"), chromosome = "1", start = c(1000, 9000),
#'                     end = c(4000, 12000))
#' range_sets(geno, genes, flank = 500)
NULL

#' @rdname set_builders
#' @export
window_sets <- function(source, width, step = width, min_variants = 1) {
  width <- check_positive_number(width, "width")
  step <- check_positive_number(step, "step")
  min_variants <- check_count(min_variants, "min_variants", min = 1)
  variants <- located_variants(source)
  sets <- list()
  for (chromosome in unique(variants$chromosome)) {
    on <- which(variants$chromosome == chromosome)
    position <- variants$position[on]
    starts <- seq(min(position), max(position), by = step)
    # The variants of window [s, s + width - 1], found by sorted position.
    o <- order(position)
    first <- findInterval(starts - 0.5, position[o]) + 1L
    last <- findInterval(starts + width - 1, position[o])
    kept <- c(0L, 0L)
    for (w in seq_along(starts)) {
      if (last[w] - first[w] + 1L < min_variants) next
      # A window of the variants of the one before adds nothing.
      if (identical(c(first[w], last[w]), kept)) next
      kept <- c(first[w], last[w])
      name <- sprintf("%s:%.0f-%.0f", chromosome, starts[w], starts[w] + width - 1)
      sets[[name]] <- variants$id[on[o[first[w]:last[w]]]]
    }
  }
  sets
}

#' @rdname set_builders
#' @export
range_sets <- function(source, ranges, flank = 0, min_variants = 1) {
  if (!is.numeric(flank) || length(flank) != 1L || is.na(flank) || flank < 0) {
    stop_arg("flank must be one number of base pairs, at least 0")
  }
  min_variants <- check_count(min_variants, "min_variants", min = 1)
  if (is.character(ranges) && length(ranges) == 1L) ranges <- read_bed_ranges(ranges)
  needed <- c("set", "chromosome", "start", "end")
  if (!is.data.frame(ranges) || !all(needed %in% names(ranges))) {
    stop_arg("ranges must be a BED file or a data frame with columns ",
             paste(needed, collapse = ", "))
  }
  if (!is.numeric(ranges$start) || !is.numeric(ranges$end) || anyNA(ranges$start) ||
        anyNA(ranges$end) || any(ranges$end < ranges$start)) {
    stop_arg("ranges must have numeric start and end, with start <= end")
  }
  variants <- located_variants(source)
  sets <- lapply(seq_len(nrow(ranges)), function(r) {
    inside <- variants$chromosome == as.character(ranges$chromosome[r]) &
      variants$position >= ranges$start[r] - flank & variants$position <= ranges$end[r] + flank
    variants$id[inside]
  })
  names(sets) <- as.character(ranges$set)
  merge_named_sets(sets, min_variants)
}

#' The ranges of a BED file: chromosome, 0-based start, end, name (the
#' range's place where it has none), as 1-based inclusive ranges.
#' @noRd
read_bed_ranges <- function(path) {
  if (!file.exists(path)) stop_arg("BED file not found: ", path)
  lines <- readLines(path, warn = FALSE)
  lines <- lines[nzchar(trimws(lines)) & !grepl("^(#|track|browser)", lines)]
  fields <- strsplit(lines, "[ \t]+")
  short <- which(lengths(fields) < 3L)
  if (length(short) > 0L) {
    stop_arg("BED file ", path, " has a line of fewer than 3 fields: '", lines[short[1L]], "'")
  }
  start <- suppressWarnings(as.numeric(vapply(fields, `[`, "", 2L)))
  end <- suppressWarnings(as.numeric(vapply(fields, `[`, "", 3L)))
  bad <- which(is.na(start) | is.na(end))
  if (length(bad) > 0L) {
    stop_arg("BED file ", path, " has a start or end that is not a number: '",
             lines[bad[1L]], "'")
  }
  chromosome <- vapply(fields, `[`, "", 1L)
  name <- vapply(fields, function(f) if (length(f) >= 4L) f[4L] else NA_character_, "")
  name[is.na(name)] <- sprintf("%s:%.0f-%.0f", chromosome, start + 1, end)[is.na(name)]
  data.frame(set = name, chromosome = chromosome, start = start + 1, end = end,
             stringsAsFactors = FALSE)
}

#' @rdname set_builders
#' @export
plink_sets <- function(source, path, min_variants = 1) {
  if (!file.exists(path)) stop_arg("PLINK .set file not found: ", path)
  min_variants <- check_count(min_variants, "min_variants", min = 1)
  tokens <- scan(path, what = "", quiet = TRUE)
  ends <- which(tokens == "END")
  if (length(ends) == 0L || ends[length(ends)] != length(tokens)) {
    stop_arg("PLINK .set file ", path, " must end each set with END (a set's name, its ",
             "variant IDs, then END)")
  }
  starts <- c(1L, ends[-length(ends)] + 1L)
  if (any(ends == starts)) stop_arg("PLINK .set file ", path, " has an END without a set name")
  ids <- located_variants(source, positions = FALSE)
  sets <- lapply(seq_along(starts), function(s) {
    named <- tokens[seq_len(ends[s] - starts[s] - 1L) + starts[s]]
    ids$id[ids$variant %in% named][order(match(ids$variant[ids$variant %in% named], named))]
  })
  names(sets) <- tokens[starts]
  merge_named_sets(sets, min_variants)
}

#' @rdname set_builders
#' @export
group_sets <- function(source, groups, masks = NULL, min_variants = 1) {
  min_variants <- check_count(min_variants, "min_variants", min = 1)
  if (is.character(groups) && length(groups) == 1L) groups <- read_group_file(groups)
  needed <- c("variant", "set", "annotation")
  if (!is.data.frame(groups) || !all(needed %in% names(groups))) {
    stop_arg("groups must be a group file or a data frame with columns ",
             paste(needed, collapse = ", "))
  }
  if (!is.null(masks) && (!is.list(masks) || is.null(names(masks)) ||
                            !all(nzchar(names(masks))) ||
                            !all(vapply(masks, is.character, NA)))) {
    stop_arg("masks must be NULL or a named list of annotation values, such as ",
             "list(lof = \"LoF\", missense_lof = c(\"missense\", \"LoF\"))")
  }
  ids <- located_variants(source, positions = FALSE)
  at <- match(as.character(groups$variant), ids$variant)
  groups <- groups[!is.na(at), , drop = FALSE]
  at <- at[!is.na(at)]
  genes <- unique(as.character(groups$set))
  if (is.null(masks)) masks <- list(NULL)
  sets <- list()
  for (gene in genes) {
    for (k in seq_along(masks)) {
      keep <- groups$set == gene &
        (is.null(masks[[k]]) | as.character(groups$annotation) %in% masks[[k]])
      name <- if (is.null(names(masks))) gene else paste0(gene, ":", names(masks)[k])
      sets[[name]] <- ids$id[unique(at[keep])]
    }
  }
  merge_named_sets(sets, min_variants)
}

#' A group file: whitespace-separated columns variant, set, annotation,
#' with or without a header line naming them.
#' @noRd
read_group_file <- function(path) {
  if (!file.exists(path)) stop_arg("group file not found: ", path)
  table <- tryCatch(
    utils::read.table(path, colClasses = "character", comment.char = "#"),
    error = function(e) stop_arg("cannot read the group file ", path, ": ", conditionMessage(e)))
  if (ncol(table) < 3L) {
    stop_arg("group file ", path, " must have 3 columns (variant, set, annotation), not ",
             ncol(table))
  }
  table <- table[1:3]
  names(table) <- c("variant", "set", "annotation")
  if (identical(tolower(unlist(table[1L, ])), c("variant", "set", "annotation"))) {
    table <- table[-1L, , drop = FALSE]
  }
  table
}

#' The source's variants with what the builders name them by ("id": the
#' name, or the position in the source where it has none) and, unless not
#' asked, their chromosomes and positions, which must be known.
#' @noRd
located_variants <- function(source, positions = TRUE) {
  if (!inherits(source, "tovl_source")) source <- as_source(source)
  variants <- source_variants(source)
  variants$id <- if (anyNA(variants$variant)) seq_len(nrow(variants)) else variants$variant
  if (positions && (anyNA(variants$position) || anyNA(variants$chromosome))) {
    stop_arg("the sets of positions need the chromosome and position of every variant: give ",
             "them to matrix_genotypes(), or read a PLINK or VCF file")
  }
  variants$chromosome <- as.character(variants$chromosome)
  variants
}

#' Sets named `sets` with at least `min_variants` variants each; a name
#' given twice (a gene on two lines of ranges) holds the variants of both.
#' @noRd
merge_named_sets <- function(sets, min_variants) {
  merged <- lapply(split(sets, factor(names(sets), unique(names(sets)))),
                   function(parts) unique(unlist(parts, use.names = FALSE)))
  merged[lengths(merged) >= min_variants]
}

#' One positive finite number.
#' @noRd
check_positive_number <- function(x, name) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x <= 0) {
    stop_arg(name, " must be one positive number of base pairs")
  }
  x
}
