# Genotype sources of a scan: a subjects x variants matrix or a PLINK binary
# fileset; the sets of variants tested over them, read a block of sets at a
# time; and the imputation of missing calls.

#' Open a PLINK binary fileset as a genotype source
#'
#' Describes the fileset `prefix.bed`, `prefix.bim`, `prefix.fam` for
#' [adaptive_test()] with `sets`: the variant and subject lists are read now,
#' the genotypes only when a set is tested, and then only the variants of
#' the sets at hand (through Bioconductor's snpStats, which must be
#' installed), so a genome never has to be in memory at once.
#'
#' @section Coding: A genotype is the number of copies (0, 1 or 2) of the
#'   variant's first allele, the fifth column of the .bim file (PLINK's A1,
#'   by default the minor allele); a missing call is `NA`.
#' @section Subjects: The subjects are those of the .fam file, identified by
#'   its second column (the individual ID), which must be unique. The trait
#'   given to [adaptive_test()] must be named by these IDs, in the order of
#'   the .fam file; any other order is an error.
#' @param prefix Path of the fileset without the extension (a trailing
#'   ".bed" is dropped).
#' @return A "tovl_plink" object: a list with the file paths, "subjects"
#'   (the IDs) and "variants" (the .bim variant names).
#' @seealso [adaptive_test()], whose `sets` name or number the variants.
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
  prefix <- sub("\\.bed$", "", prefix)
  paths <- stats::setNames(paste0(prefix, c(".bed", ".bim", ".fam")), c("bed", "bim", "fam"))
  absent <- paths[!file.exists(paths)]
  if (length(absent) > 0L) stop_arg("PLINK file(s) not found: ", paste(absent, collapse = ", "))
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
            class = "tovl_plink")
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

#' A matrix of allele counts for `n` subjects: numbers or NA, no infinity.
#' @noRd
check_genotypes <- function(g, name, n) {
  if (!is.matrix(g) || !is.numeric(g)) stop_arg(name, " must be a numeric matrix")
  if (nrow(g) != n) stop_arg(name, " must have length(y) = ", n, " rows")
  if (ncol(g) < 1L) stop_arg(name, " must have at least 1 column(s)")
  if (any(is.infinite(g) | is.nan(g))) {
    stop_arg(name, " must contain only finite values or NA (missing)")
  }
  storage.mode(g) <- "double"
  g
}

#' The subjects of `y` against those of a PLINK source: the same IDs in the
#' same order.
#' @noRd
check_subjects <- function(ids, source) {
  fam <- source$subjects
  if (is.null(ids)) {
    stop_arg("y must be named by the subject IDs of ", source$fam, " (in its order)")
  }
  if (length(ids) != length(fam)) {
    stop_arg("y has ", length(ids), " subjects, ", source$fam, " has ", length(fam))
  }
  differ <- which(ids != fam)
  if (length(differ) > 0L) {
    i <- differ[1L]
    stop_arg("the subjects of y are not those of ", source$fam, " in its order: subject ",
             i, " is '", ids[i], "' in names(y) but '", fam[i], "' in the .fam file")
  }
}

#' The sets as a named list of column positions in `variants` (the variant
#' names of the source, NULL when it has none) among `n_variants`: from a
#' list of positions or names, or from a data frame with columns "set" and
#' "variant".
#' @noRd
resolve_sets <- function(sets, variants, n_variants) {
  if (is.data.frame(sets)) {
    if (!all(c("set", "variant") %in% names(sets))) {
      stop_arg("sets as a data frame must have the columns 'set' and 'variant'")
    }
    set <- as.character(sets$set)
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
  positions <- lapply(seq_along(sets), function(i) {
    set_columns(sets[[i]], labels[i], variants, n_variants)
  })
  stats::setNames(positions, labels)
}

#' The column positions of one set, given as positions or variant names.
#' @noRd
set_columns <- function(set, label, variants, n_variants) {
  if (is.factor(set)) set <- as.character(set)
  if (length(set) == 0L) stop_arg("set '", label, "' is empty")
  if (is.character(set)) {
    if (is.null(variants)) stop_arg("set '", label, "' names variants, but G has no column names")
    columns <- match(set, variants)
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

#' The genotypes of a block of sets, ready to ship to a worker: for a
#' matrix, the sets' own columns; for a PLINK source, their positions, read
#' by [read_block()] on the worker.
#' @noRd
block_of_sets <- function(source, columns) {
  if (is.matrix(source)) return(lapply(columns, function(j) source[, j, drop = FALSE]))
  structure(list(source = source, columns = columns), class = "tovl_plink_block")
}

#' The genotype matrices of a block from [block_of_sets()]. A PLINK block is
#' read in one pass: snpStats reads a .bed file from its start up to the
#' last variant asked for, so reading set by set would repeat that for
#' every set.
#' @noRd
read_block <- function(block) {
  if (!inherits(block, "tovl_plink_block")) return(block)
  source <- block$source
  wanted <- sort(unique(unlist(block$columns)))
  read <- snpStats::read.plink(source$bed, source$bim, source$fam, select.snps = wanted)
  counts <- read$genotypes
  lapply(block$columns, function(j) {
    # snpStats counts the second allele; the source's coding is the first.
    g <- 2 - methods::as(counts[, match(j, wanted), drop = FALSE], "numeric")
    dimnames(g) <- list(source$subjects, source$variants[j])
    if (is.null(source$kept)) g else g[source$kept, , drop = FALSE]
  })
}

#' Missing genotypes of `g` replaced by the mean of the variant's observed
#' calls (`missing = "mean"`) or refused (`"error"`); returns the matrix and
#' the number of calls imputed.
#' @noRd
impute_missing <- function(g, missing) {
  absent <- is.na(g)
  n_imputed <- sum(absent)
  if (n_imputed == 0L) return(list(genotypes = g, n_imputed = 0L))
  if (missing == "error") {
    stop_arg(n_imputed, " missing genotype(s) (missing = \"error\"; ",
             "missing = \"mean\" imputes them)")
  }
  observed <- colSums(!absent)
  if (any(observed == 0L)) {
    j <- which(observed == 0L)[1L]
    stop_arg("variant ", if (is.null(colnames(g))) paste(j, "of the set") else colnames(g)[j],
             " has no observed genotype")
  }
  means <- colSums(g, na.rm = TRUE) / observed
  g[absent] <- means[col(g)[absent]]
  list(genotypes = g, n_imputed = n_imputed)
}

#' The jobs of a test of `G` for `n` subjects (`subjects` their IDs, or
#' NULL): `sets` over one matrix or PLINK source (a "tovl_sets"), a list of
#' matrices, or one matrix; and whether it is a scan.
#' @noRd
genotype_jobs <- function(G, sets, n, subjects, kept = rep(TRUE, n)) {
  if (inherits(G, "tovl_plink")) {
    if (is.null(sets)) stop_arg("sets must be given when G is a PLINK fileset")
    check_subjects(subjects, G)
    columns <- resolve_sets(sets, G$variants, length(G$variants))
    # Subjects dropped for a missing trait or covariate are dropped from
    # every set as it is read.
    if (!all(kept)) G$kept <- kept
    return(list(sets = new_sets(G, columns), is_scan = TRUE,
                positions = set_positions_of(G, columns)))
  }
  keep_rows <- function(g) {
    if (!all(kept) && is.matrix(g) && nrow(g) == length(kept)) g[kept, , drop = FALSE] else g
  }
  if (!is.null(sets)) {
    if (is.list(G)) stop_arg("sets needs G to be one matrix or a PLINK fileset, not a list")
    if (!is.null(subjects) && !is.null(rownames(G)) && !identical(subjects, rownames(G))) {
      stop_arg("names(y) and rownames(G) must be the same subjects in the same order")
    }
    G <- check_genotypes(keep_rows(G), "G", n)
    return(list(sets = new_sets(G, resolve_sets(sets, colnames(G), ncol(G))), is_scan = TRUE))
  }
  list(sets = check_sets(G, "G", function(g, name) check_genotypes(keep_rows(g), name, n)),
       is_scan = is.list(G))
}

#' Where each set lies on the genome, from a PLINK source's .bim: the
#' chromosome and base-pair position of the set's first variant along it.
#' @noRd
set_positions_of <- function(source, columns) {
  first <- vapply(columns, function(j) j[which.min(source$position[j])], 0L)
  data.frame(set = names(columns), chromosome = source$chromosome[first],
             position = source$position[first], stringsAsFactors = FALSE)
}

#' Sets of columns over one genotype source.
#' @noRd
new_sets <- function(source, columns) {
  structure(list(source = source, columns = columns), class = "tovl_sets")
}
