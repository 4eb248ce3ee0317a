# A genotype source held in memory: a subjects x variants matrix, its row
# names the subject IDs and its column names the variant names, if any.

#' A matrix as a genotype source
#'
#' [adaptive_test()] takes a matrix `G` with `sets` as this source itself;
#' `matrix_genotypes()` is for giving a matrix where a source is asked for,
#' or with positions for the genome plot.
#' @param G A numeric subjects x variants matrix of allele counts or
#'   dosages in \[0, 2\], `NA` for a missing call; row names are the subject
#'   IDs, column names the variant names.
#' @param name The argument's name in messages.
#' @param chromosome,position Optional: the chromosome and base-pair
#'   position of each variant.
#' @param counted,other Optional: the allele of each variant that `G`
#'   counts, and its other allele, so that [study_scores()] records them and
#'   [adaptive_test_meta()] can align studies on them.
#' @return A "tovl_matrix_source".
#' @seealso [genotype_sources]
#' @export
#' @examples
#' matrix_genotypes(tovl_example$G)
matrix_genotypes <- function(G, name = "G", chromosome = NA_character_, position = NA_real_,
                             counted = NA_character_, other = NA_character_) {
  if (!is.matrix(G) || !is.numeric(G)) stop_arg(name, " must be a numeric matrix")
  if (ncol(G) < 1L) stop_arg(name, " must have at least 1 column(s)")
  if (any(is.infinite(G) | is.nan(G))) {
    stop_arg(name, " must contain only finite values or NA (missing)")
  }
  check_ids(rownames(G), paste0("rownames(", name, ")"), "subject ID")
  check_ids(colnames(G), paste0("colnames(", name, ")"), "variant name")
  storage.mode(G) <- "double"
  structure(list(genotypes = G, chromosome = rep_len(as.character(chromosome), ncol(G)),
                 position = rep_len(as.numeric(position), ncol(G)),
                 counted = rep_len(as.character(counted), ncol(G)),
                 other = rep_len(as.character(other), ncol(G))),
            class = c("tovl_matrix_source", "tovl_source"))
}

#' @export
#' @noRd
source_subjects.tovl_matrix_source <- function(source) rownames(source$genotypes)

#' @export
#' @noRd
source_variants.tovl_matrix_source <- function(source) {
  names <- colnames(source$genotypes)
  data.frame(variant = if (is.null(names)) rep(NA_character_, ncol(source$genotypes)) else names,
             chromosome = source$chromosome, position = source$position,
             counted = source$counted, other = source$other, stringsAsFactors = FALSE)
}

#' @export
#' @noRd
source_read.tovl_matrix_source <- function(source, variants, subjects) {
  source$genotypes[subjects, variants, drop = FALSE]
}

#' @export
#' @noRd
source_size.tovl_matrix_source <- function(source) nrow(source$genotypes)

#' A block carries only its own columns to the worker.
#' @export
#' @noRd
source_block.tovl_matrix_source <- function(source, variants) {
  source$genotypes <- source$genotypes[, variants, drop = FALSE]
  source$chromosome <- source$chromosome[variants]
  source$position <- source$position[variants]
  source$counted <- source$counted[variants]
  source$other <- source$other[variants]
  source
}

#' @export
print.tovl_matrix_source <- function(x, ...) {
  cat(sprintf("Genotype matrix: %d subjects, %d variants\n", nrow(x$genotypes),
              ncol(x$genotypes)))
  invisible(x)
}
