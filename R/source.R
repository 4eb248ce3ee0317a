# Genotype sources: what a scan, the weights, the filters and the plots ask
# of genotype input, as generics with one file per format (source_matrix.R,
# source_plink.R, source_vcf.R, source_bgen.R). The sets of variants tested over a source,
# and the blocks of sets shipped to workers, are built here from the
# generics alone.

#' Genotype sources
#'
#' A genotype source is anything [adaptive_test()] can read genotypes from
#' with `sets`. The package reads four formats:
#'
#' * a subjects x variants matrix ([matrix_genotypes()], or the matrix
#'   itself), held in memory;
#' * a PLINK binary fileset ([plink_genotypes()]): counts of the .bim's first
#'   allele, read from the .bed file directly;
#' * a VCF file ([vcf_genotypes()]): counts of the ALT allele of the GT
#'   calls, or the dosages of a DS field, through Bioconductor's
#'   VariantAnnotation; a bgzipped file with a tabix index is read only at
#'   the positions of the sets at hand;
#' * a BGEN file ([bgen_genotypes()]): dosages of imputed genotypes from
#'   their probabilities, decoded by the package itself, read through a .bgi
#'   index where there is one.
#'
#' A file is read when a set is tested, and then only for the variants of
#' the sets at hand. A new format is an object of class
#' `c("my_format", "tovl_source")` with methods for these three generics:
#'
#' * `source_subjects(source)`: the subject IDs, in the source's order, or
#'   `NULL` when it has none.
#' * `source_variants(source)`: a data frame with one row per variant and
#'   columns "variant" (its name, or `NA`), "chromosome" and "position" (`NA`
#'   where unknown), and optionally "counted" and "other", the allele whose
#'   copies `source_read()` counts and the variant's other allele.
#' * `source_read(source, variants, subjects)`: the numeric subjects x
#'   variants matrix of the variants at positions `variants` (in that order)
#'   for the subjects at positions `subjects`, holding allele counts or
#'   dosages in \[0, 2\] and `NA` for a missing call.
#'
#' A worker is sent `source_block(source, variants)`, the source cut to the
#' variants of a block of sets (positions renumbered in that order): by
#' default a view that reads the source, which suits files; a source held
#' in memory defines a method that copies just those variants, so that a
#' worker receives only them.
#' @param source A genotype source.
#' @param variants Positions of variants in the source.
#' @param subjects Positions of subjects in the source.
#' @return See above.
#' @name genotype_sources
#' @examples
#' src <- matrix_genotypes(tovl_example$G)
#' head(source_variants(src))
#' source_read(src, 1:2, 1:3)
#' if (requireNamespace("VariantAnnotation", quietly = TRUE)) {
#'   vcf <- vcf_genotypes(system.file("extdata", "tovl_example.vcf.gz", package = "Tovl"))
#'   source_read(vcf, 1:2, 1:3)
#' }
NULL

#' @rdname genotype_sources
#' @export
source_subjects <- function(source) UseMethod("source_subjects")

#' @rdname genotype_sources
#' @export
source_variants <- function(source) UseMethod("source_variants")

#' @rdname genotype_sources
#' @export
source_read <- function(source, variants, subjects) UseMethod("source_read")

#' @rdname genotype_sources
#' @export
source_block <- function(source, variants) UseMethod("source_block")

#' By default a block is a view of the source: nothing is read or copied
#' to make it, and reading it reads the source.
#' @export
#' @noRd
source_block.tovl_source <- function(source, variants) {
  structure(list(source = source, variants = variants),
            class = c("tovl_source_view", "tovl_source"))
}

#' @export
#' @noRd
source_subjects.tovl_source_view <- function(source) source_subjects(source$source)

#' @export
#' @noRd
source_variants.tovl_source_view <- function(source) {
  source_variants(source$source)[source$variants, , drop = FALSE]
}

#' @export
#' @noRd
source_read.tovl_source_view <- function(source, variants, subjects) {
  source_read(source$source, source$variants[variants], subjects)
}

#' The genotype matrices of sets of variants, one per element of `columns`
#' (positions in the source), for the subjects at `subjects`: by default
#' their variants read together in one pass, then split by set.
#' @noRd
source_read_sets <- function(source, columns, subjects) UseMethod("source_read_sets")

#' @export
#' @noRd
source_read_sets.tovl_source <- function(source, columns, subjects) {
  wanted <- sort(unique(unlist(columns)))
  g <- source_read(source, wanted, subjects)
  lapply(columns, function(j) g[, match(j, wanted), drop = FALSE])
}

#' What a source is called in messages about its subjects.
#' @noRd
source_label <- function(source) UseMethod("source_label")

#' @export
#' @noRd
source_label.tovl_source <- function(source) "G"

#' The number of subjects of a source: those it names, by default.
#' @noRd
source_size <- function(source) UseMethod("source_size")

#' @export
#' @noRd
source_size.tovl_source <- function(source) length(source_subjects(source))

#' Checks, before a scan reads a source on the workers, that it is still
#' the one that was opened.
#' @noRd
source_verify <- function(source) UseMethod("source_verify")

#' @export
#' @noRd
source_verify.tovl_source <- function(source) invisible(source)

#' Genotype input as a source: a source as it is, a matrix through
#' [matrix_genotypes()].
#' @noRd
as_source <- function(G) {
  if (inherits(G, "tovl_source")) return(G)
  if (is.data.frame(G)) {
    stop_arg("G must be a matrix or a list of them, not a data frame: as.matrix(G) makes a ",
             "matrix of a data frame of numbers")
  }
  matrix_genotypes(G, "G")
}

#' The sets as a named list of variant positions in `source`: from a list
#' of positions or names, or from a data frame with columns "set" and
#' "variant".
#' @noRd
resolve_sets <- function(sets, source) {
  variants <- source_variants(source)$variant
  if (is.data.frame(sets)) {
    if (!all(c("set", "variant") %in% names(sets))) {
      stop_arg("sets as a data frame must have the columns 'set' and 'variant'")
    }
    set <- as.character(sets$set)
    if (anyNA(set)) {
      stop_arg("sets has a missing set name in row ", which(is.na(set))[1L],
               " (variant '", sets$variant[which(is.na(set))[1L]], "')")
    }
    sets <- split(sets$variant, factor(set, levels = unique(set)))
  }
  if (!is.list(sets) || length(sets) == 0L) {
    stop_arg("sets must be a non-empty list of column numbers or variant names, ",
             "or a data frame with columns 'set' and 'variant'")
  }
  labels <- names(sets)
  if (is.null(labels)) labels <- paste0("set", seq_along(sets))
  if (anyNA(labels) || any(labels == "")) stop_arg("every set must have a name")
  if (anyDuplicated(labels)) {
    stop_arg("the set name '", labels[duplicated(labels)][1L], "' is used twice")
  }
  n_variants <- length(variants)
  if (any(is.na(variants))) variants <- NULL
  # The names of every set matched at once: one lookup table for all sets.
  named <- vapply(sets, function(set) is.character(set) || is.factor(set), NA)
  matched <- vector("list", length(sets))
  if (any(named) && !is.null(variants)) {
    names_of <- lapply(sets[named], as.character)
    matched[named] <- split(match(unlist(names_of), variants),
                            factor(rep(seq_along(names_of), lengths(names_of)),
                                   levels = seq_along(names_of)))
  }
  positions <- lapply(seq_along(sets), function(i) {
    set_columns(sets[[i]], labels[i], variants, n_variants, matched[[i]])
  })
  stats::setNames(positions, labels)
}

#' The variant positions of one set, given as positions or variant names.
#' @noRd
set_columns <- function(set, label, variants, n_variants, matched = NULL) {
  if (is.factor(set)) set <- as.character(set)
  if (length(set) == 0L) stop_arg("set '", label, "' is empty")
  if (is.character(set)) {
    if (is.null(variants)) stop_arg("set '", label, "' names variants, but G has no column names")
    columns <- if (is.null(matched)) match(set, variants) else matched
    if (anyNA(columns)) {
      stop_arg("set '", label, "': unknown variant '", set[is.na(columns)][1L], "'")
    }
  } else if (is.numeric(set) && all(is.finite(set)) && all(set == round(set))) {
    if (any(set < 1 | set > n_variants)) {
      stop_arg("set '", label, "': column numbers must be in 1..", n_variants)
    }
    columns <- as.integer(set)
  } else {
    stop_arg("set '", label, "' must hold column numbers or variant names")
  }
  if (anyDuplicated(columns)) stop_arg("set '", label, "' lists a variant twice")
  columns
}

#' Sets of variants over one source, read for the analysed `subjects`
#' (positions in the source).
#' @noRd
new_sets <- function(source, columns, subjects) {
  structure(list(source = source, columns = columns, subjects = subjects), class = "tovl_sets")
}

#' @noRd
set_labels.tovl_sets <- function(jobs) names(jobs$columns)

#' @noRd
set_values.tovl_sets <- function(jobs) as.double(length(jobs$subjects)) * lengths(jobs$columns)

#' The block of sets at positions `at`, as shipped to a worker: the source
#' cut to the block's variants, and each set's positions in the cut.
#' @noRd
ship_block.tovl_sets <- function(jobs, at) {
  columns <- jobs$columns[at]
  wanted <- sort(unique(unlist(columns)))
  structure(list(source = source_block(jobs$source, wanted),
                 columns = lapply(columns, match, wanted),
                 subjects = jobs$subjects),
            class = "tovl_block")
}

#' The genotype matrices of a block, read in one pass over the source:
#' file formats read a file from its start, so reading set by set would
#' repeat that for every set.
#' @noRd
read_block.tovl_block <- function(block) {
  source_read_sets(block$source, block$columns, block$subjects)
}

#' Where each set lies on the genome: the chromosome of its first variant
#' and the span of its variants' positions on that chromosome; NULL when
#' the source knows no positions.
#' @noRd
locate_sets <- function(source, columns) {
  variants <- source_variants(source)
  if (all(is.na(variants$position))) return(NULL)
  rows <- lapply(columns, function(j) {
    first <- j[which.min(variants$position[j])]
    if (length(first) == 0L) first <- j[1L]
    on_chromosome <- j[variants$chromosome[j] == variants$chromosome[first]]
    span <- range(variants$position[on_chromosome])
    list(variants$chromosome[first], span[1L], span[2L])
  })
  data.frame(set = names(columns), row.names = NULL,
             chromosome = unname(vapply(rows, function(r) as.character(r[[1L]]), "")),
             position = unname(vapply(rows, function(r) as.numeric(r[[2L]]), 0)),
             end = unname(vapply(rows, function(r) as.numeric(r[[3L]]), 0)),
             stringsAsFactors = FALSE)
}
