# A genotype source on disk: a PLINK binary fileset (.bed, .bim, .fam),
# read through Bioconductor's snpStats a block of variants at a time.

#' Open a PLINK binary fileset as a genotype source
#'
#' Describes the fileset `prefix.bed`, `prefix.bim`, `prefix.fam` for
#' [adaptive_test()] with `sets`: the variant and subject lists are read now,
#' the genotypes only when a set is tested, and then only the variants of
#' the sets at hand (through Bioconductor's snpStats, which must be
#' installed), so a genome never has to be in memory at once.
#'
#' @section Coding: A genotype as read is the number of copies (0, 1 or 2)
#'   of the variant's first allele, the fifth column of the .bim file; a
#'   missing call is `NA`. [adaptive_test()] then counts the minor allele of
#'   the analysed subjects unless told to keep this coding.
#' @section Subjects: The subjects are those of the .fam file, identified by
#'   its second column (the individual ID), which must be unique. The trait
#'   (`names(y)`, or the row names or ID column of a formula's `data`) is
#'   matched to them by ID, in any order.
#' @param prefix Path of the fileset: its prefix, or the path of any of its
#'   three files. It is kept as an absolute path, so a scan still finds the
#'   files after [setwd()].
#' @return A "tovl_plink" genotype source: a list with the file paths,
#'   "subjects" (the IDs) and "variants" (the .bim variant names).
#' @seealso [adaptive_test()], whose `sets` name or number the variants;
#'   [genotype_sources].
#' @export
#' @examples
#' if (requireNamespace("snpStats", quietly = TRUE)) {
#'   prefix <- file.path(system.file("extdata", package = "Tovl"), "tovl_example")
#'   geno <- plink_genotypes(prefix)
#'   geno
#' }
plink_genotypes <- function(prefix) {
  if (!requireNamespace("snpStats", quietly = TRUE)) {
    stop_arg("reading PLINK files needs the Bioconductor package snpStats")
  }
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix)) {
    stop_arg("prefix must be a single path")
  }
  prefix <- sub("\\.(bed|bim|fam)$", "", prefix)
  paths <- stats::setNames(paste0(prefix, c(".bed", ".bim", ".fam")), c("bed", "bim", "fam"))
  absent <- paths[!file.exists(paths)]
  if (length(absent) > 0L) stop_arg("PLINK file(s) not found: ", paste(absent, collapse = ", "))
  paths[] <- normalizePath(paths, mustWork = TRUE)
  bim <- utils::read.table(paths[["bim"]], colClasses = "character", comment.char = "")
  fam <- utils::read.table(paths[["fam"]], colClasses = "character", comment.char = "")
  if (ncol(bim) != 6L || ncol(fam) != 6L) {
    stop_arg("the .bim and .fam files of ", prefix, " must have 6 columns")
  }
  check_unique(bim[[2L]], "variant name", paths[["bim"]])
  check_unique(fam[[2L]], "individual ID", paths[["fam"]])
  structure(list(bed = paths[["bed"]], bim = paths[["bim"]], fam = paths[["fam"]],
                 subjects = fam[[2L]], variants = bim[[2L]], chromosome = bim[[1L]],
                 position = as.numeric(bim[[4L]])),
            class = c("tovl_plink", "tovl_source"))
}

#' @rdname plink_genotypes
#' @param x A "tovl_plink" object.
#' @param ... Ignored.
#' @export
print.tovl_plink <- function(x, ...) {
  cat(sprintf("PLINK fileset %s: %d subjects, %d variants\n",
              sub("\\.bed$", "", x$bed), length(x$subjects), length(x$variants)))
  invisible(x)
}

#' Stops when `ids` (a column of `file`) holds a value twice.
#' @noRd
check_unique <- function(ids, what, file) {
  twice <- ids[duplicated(ids)]
  if (length(twice) > 0L) stop_arg(file, " lists the ", what, " '", twice[1L], "' twice")
}

#' @export
#' @noRd
source_label.tovl_plink <- function(source) source$fam

#' @export
#' @noRd
source_subjects.tovl_plink <- function(source) source$subjects

#' @export
#' @noRd
source_variants.tovl_plink <- function(source) {
  data.frame(variant = source$variants, chromosome = source$chromosome,
             position = source$position, stringsAsFactors = FALSE)
}

#' The variants at `variants` for the subjects at `subjects`, in one pass
#' over the .bed file.
#' @export
#' @noRd
source_read.tovl_plink <- function(source, variants, subjects) {
  wanted <- sort(unique(variants))
  read <- snpStats::read.plink(source$bed, source$bim, source$fam, select.snps = wanted)
  # snpStats counts the second allele; the source's coding is the first.
  g <- 2 - methods::as(read$genotypes[, match(variants, wanted), drop = FALSE], "numeric")
  dimnames(g) <- list(source$subjects, source$variants[variants])
  g[subjects, , drop = FALSE]
}
