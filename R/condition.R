# Conditional analysis: known signals, as variants read from the genotype
# source or as a matrix, added to the null model of every set as
# covariates; a set's own copies of them are dropped from it
# (prepare_genotypes()) and reported.

#' The conditioning genotypes of a test for its analysed subjects, or NULL
#' without `condition`. `condition` holds variant IDs, read from the
#' genotype source of `input` for the subjects at `study$rows`, or is a
#' numeric matrix (a vector is one column) with one row per subject:
#' matched by ID to the subjects of `input` when it has row names, else in
#' the order of the trait as given (`study$n_trait` rows, `study$at` the
#' analysed ones). Missing calls become what `missing` says, as in a set. Column
#' names are the variants' names where known.
#' @noRd
condition_genotypes <- function(condition, input, study, missing) {
  if (is.null(condition)) return(NULL)
  g <- if (is.character(condition)) {
    condition_variants(condition, input, study$rows)
  } else {
    condition_matrix(condition, input$ids[study$rows], study$at, study$n_trait)
  }
  # No minor-allele flipping: with the intercept in the model, 2 - g spans
  # the same columns as g and leaves the fit as it is.
  impute_missing(g, missing)
}

#' The genotypes of the variants named by `ids` in the source of `input`,
#' for the subjects at `rows`; IDs the source does not hold are an error
#' naming them.
#' @noRd
condition_variants <- function(ids, input, rows) {
  if (is.null(input$source) && is.null(input$matrices)) {
    stop_arg("condition names variants, which are read from a genotype source: give it to ",
             "null_model() as G, or give condition as a numeric matrix (one row per subject)")
  }
  if (is.null(input$source)) {
    stop_arg("condition names variants, which are read from a genotype source: with G a ",
             "list of matrices give condition as a matrix (one row per subject)")
  }
  if (length(ids) == 0L || anyNA(ids) || any(ids == "")) {
    stop_arg("condition must name variants: no missing or empty ID")
  }
  if (anyDuplicated(ids)) stop_arg("condition names the variant '", ids[duplicated(ids)][1L],
                                   "' twice")
  at <- match(ids, source_variants(input$source)$variant)
  if (anyNA(at)) {
    stop_arg("condition names variant(s) that ", input$what, " does not hold: ",
             quoted(ids[is.na(at)]))
  }
  g <- source_read(input$source, at, rows)
  check_genotype_range(g)
  dimnames(g) <- list(NULL, ids)
  g
}

#' The rows of the conditioning matrix `condition` for the analysed
#' subjects: by ID (`ids`, the analysed subjects' IDs) when it has row
#' names, else those at `at` of its `n_trait` rows.
#' @noRd
condition_matrix <- function(condition, ids, at, n_trait) {
  if (is.numeric(condition) && is.null(dim(condition))) {
    condition <- matrix(condition, dimnames = list(names(condition), NULL))
  }
  if (!is.matrix(condition) || !is.numeric(condition) || ncol(condition) == 0L) {
    stop_arg("condition must be variant IDs or a numeric matrix with one row per subject")
  }
  if (any(is.infinite(condition) | is.nan(condition))) {
    stop_arg("condition must contain only finite values or NA (missing)")
  }
  check_ids(colnames(condition), "colnames(condition)", "variant name")
  storage.mode(condition) <- "double"
  subjects <- rownames(condition)
  if (is.null(subjects)) {
    if (nrow(condition) != n_trait) {
      stop_arg("condition must have length(y) = ", n_trait, " rows, or row names (the ",
               "subject IDs) to be matched by ID")
    }
    g <- condition[at, , drop = FALSE]
  } else {
    if (is.null(ids)) {
      stop_arg("condition has row names (subject IDs) but G has none: unname its rows to ",
               "take them in the order of y")
    }
    check_ids(subjects, "rownames(condition)", "subject ID")
    rows <- subject_rows(ids, subjects, function(n, total, first) {
      sprintf("condition has no row for the subject '%s' (%d analysed subject(s) without one)",
              first, n)
    })
    g <- condition[rows, , drop = FALSE]
  }
  dimnames(g) <- list(NULL, colnames(condition))
  g
}

#' The names of the conditioning variants that a set drops from itself:
#' none (character(0)) for an unnamed matrix, NULL without conditioning.
#' @noRd
condition_names <- function(g) {
  if (is.null(g)) return(NULL)
  if (is.null(colnames(g))) character() else colnames(g)
}

#' What a test conditioned on, as its settings record it: the number of
#' conditioning columns and their variant names (NULL when unnamed); NULL
#' without conditioning.
#' @noRd
condition_record <- function(g) {
  if (is.null(g)) return(NULL)
  list(n = ncol(g), variants = colnames(g))
}
