# The study of an individual-data test: the trait and covariates of each
# subject (from vectors, a data frame or a formula read from data), lined up
# with the subjects of the genotype input by ID, subjects without a trait,
# covariate or genotypes dropped with a message; the genotype input and the
# jobs (sets) of a test, and the weights its sets use.

#' The trait, the covariates and the subject IDs as given: `y` a vector or
#' a formula (read from `data`), covariates a numeric matrix or vector or a
#' data frame (expanded by [stats::model.matrix()], intercept column
#' dropped); `ids` from `names(y)`, or for a formula the column `id` of
#' `data` or its row names (none when they are the automatic 1, 2, ...).
#' Missing values are kept and marked in `missing`.
#' @noRd
study_frame <- function(y, covariates, data, id) {
  if (inherits(y, "formula")) {
    if (!is.null(covariates)) stop_arg("give covariates in the formula or in covariates, not both")
    if (!is.null(data) && !is.data.frame(data)) stop_arg("data must be a data frame")
    frame <- stats::model.frame(y, data = data, na.action = stats::na.pass)
    trait <- stats::model.response(frame)
    if (is.null(trait)) stop_arg("the formula y must name the trait on its left side")
    check_trait_type(trait, "the trait of the formula")
    missing <- is.na(trait) | !stats::complete.cases(frame)
    design <- stats::model.matrix(stats::terms(frame), frame)
    covariates <- design[, colnames(design) != "(Intercept)", drop = FALSE]
    return(list(y = unname(trait), covariates = unname(covariates), missing = missing,
                ids = data_ids(data, id, nrow(frame))))
  }
  if (!is.null(id)) stop_arg("id names a column of data, for a formula y")
  check_trait_type(y, "y")
  if (is.character(covariates)) {
    stop_arg("covariates must be a numeric matrix, a data frame or a formula, not names: ",
             "give covariates as a data frame (covariates = df[, c(",
             paste0("\"", covariates, "\"", collapse = ", "), ")]) or a formula ",
             "(y ~ ", paste(covariates, collapse = " + "), ", data = df)")
  }
  ids <- names(y)
  y <- unname(y)
  if (is.data.frame(covariates)) {
    frame <- stats::model.frame(~., data = covariates, na.action = stats::na.pass)
    if (NROW(frame) != NROW(y)) {
      stop_arg("covariates must have length(y) = ", NROW(y), " rows")
    }
    missing <- is.na(y) | !stats::complete.cases(frame)
    design <- stats::model.matrix(~., frame)
    covariates <- unname(design[, colnames(design) != "(Intercept)", drop = FALSE])
    return(list(y = y, covariates = covariates, missing = missing, ids = ids))
  }
  missing <- is.na(y)
  if (is.numeric(covariates) && NROW(covariates) == NROW(y)) {
    missing <- missing | is.na(rowSums(as.matrix(covariates)))
  }
  list(y = y, covariates = covariates, missing = missing, ids = ids)
}

#' The analysed subjects' trait `y` as doubles, checked for the `family`:
#' at least 2 subjects, 0 and 1 (both) for a binary trait; a 0/1 trait
#' under the linear model gets a message.
#' @noRd
check_trait <- function(y, family) {
  if (is.logical(y)) y <- as.double(y)
  y <- check_vector(y, "y")
  if (length(y) < 2L) stop_arg("y must hold at least 2 subjects")
  binary <- all(y %in% c(0, 1)) && length(unique(y)) == 2L
  if (family == "binomial" && !binary) {
    # PLINK's .fam codes cases 2 and controls 1.
    plink <- all(y %in% c(1, 2)) && length(unique(y)) == 2L
    stop_arg("y must hold only 0 and 1, and both, for family = \"binomial\"",
             if (plink) ": it holds 1 and 2, PLINK's coding of controls and cases; pass y - 1")
  }
  if (family == "gaussian" && binary) {
    message("y holds only 0 and 1: for a binary trait, family = \"binomial\" fits its null model")
  }
  y
}

#' The trait must be numbers (or 0/1 logicals): a factor or text gets the
#' recoding to use.
#' @noRd
check_trait_type <- function(y, name) {
  if (is.factor(y) || is.character(y)) {
    values <- if (is.factor(y)) levels(y) else sort(unique(y[!is.na(y)]))
    # The value most likely to mark a case, else the last.
    case <- grep("^(case|cases|affected|yes|true|1)$", values, ignore.case = TRUE, value = TRUE)
    level <- if (length(case) > 0L) case[1L] else values[length(values)]
    stop_arg(name, " is a ", if (is.factor(y)) "factor" else "character vector", " (values ",
             paste0("\"", utils::head(values, 3L), "\"", collapse = ", "),
             if (length(values) > 3L) ", ...", "): recode it as numbers; for a binary trait ",
             "as 0/1 with as.integer(y == \"", level, "\") and family = \"binomial\"")
  }
  if (is.logical(y) && !all(is.na(y))) return(invisible())
  if (!is.numeric(y) || !is.null(dim(y)) && !(is.matrix(y) && ncol(y) == 1L)) {
    stop_arg(name, " must be a numeric vector")
  }
}

#' The subject IDs of a formula's `data`: its column `id`, or its row names
#' unless they are the automatic 1, 2, ...
#' @noRd
data_ids <- function(data, id, n) {
  if (!is.null(id)) {
    if (!is.character(id) || length(id) != 1L || !id %in% names(data)) {
      stop_arg("id must name a column of data")
    }
    return(as.character(data[[id]]))
  }
  if (is.null(data) || .row_names_info(data) < 0L) return(NULL)
  rownames(data)
}

#' The study lined up with the genotype input's subjects (`source_ids`, or
#' NULL, of `n_source` subjects): `rows`, the positions in the input of the
#' subjects analysed, and their trait and covariates in that order. IDs on
#' both sides are matched in any order; with IDs on neither side the orders
#' are taken as the same; IDs on one side only are an error, as the orders
#' cannot be checked. Subjects on one side only, or with a missing trait or
#' covariate, are dropped with a message (or, for the latter, an error with
#' `na_action = "fail"`). `at` are the analysed subjects' positions in the
#' trait as given, of `n_trait`.
#' @noRd
align_study <- function(study, source_ids, n_source, na_action, what = "G") {
  n <- length(study$y)
  covariates <- covariate_matrix(study$covariates, n)
  no_genotypes <- 0L
  if (is.null(source_ids) && is.null(study$ids)) {
    if (n != n_source) stop_arg(what, " must have length(y) = ", n, " rows")
    at <- seq_len(n)
  } else if (is.null(study$ids)) {
    stop_arg("y must be named by the subject IDs of ", what, " (they are matched by ID, ",
             "in any order), or for a formula give data row names or an id column")
  } else if (is.null(source_ids)) {
    stop_arg("the trait is named by subject IDs but ", what, " has none: ",
             "give ", what, " row names (the subject IDs), or unname y")
  } else {
    check_ids(study$ids, "the subject IDs of the trait", "subject")
    at <- subject_rows(source_ids, study$ids)
    no_genotypes <- length(setdiff(study$ids, source_ids))
    if (all(is.na(at))) {
      stop_arg("no subject of ", what, " is among those of the trait: the first is '",
               source_ids[1L], "' in ", what, ", '", study$ids[1L], "' in names(y) or the ",
               "data's IDs (name y by the subject IDs of ", what, ")")
    }
    report_unmatched(source_ids[is.na(at)], paste("of", what, "without a trait"))
    report_unmatched(setdiff(study$ids, source_ids), paste("with a trait but not in", what))
  }
  rows <- which(!is.na(at))
  at <- at[rows]
  kept <- !study$missing[at]
  drop_missing(!kept, na_action)
  rows <- rows[kept]
  at <- at[kept]
  if (!is.null(covariates)) covariates <- covariates[at, , drop = FALSE]
  list(y = study$y[at], covariates = covariates, rows = rows, at = at,
       n_trait = n, dropped = c(missing = sum(!kept), no_genotypes = no_genotypes))
}

#' A message that the subjects `ids` (described by `what`) are dropped,
#' naming the first.
#' @noRd
report_unmatched <- function(ids, what) {
  if (length(ids) == 0L) return(invisible())
  message(sprintf("dropping %d subject(s) %s (the first: '%s')", length(ids), what, ids[1L]))
}

#' Stops for `na_action = "fail"` when a subject has a missing trait or
#' covariate; otherwise says how many are dropped.
#' @noRd
drop_missing <- function(missing, na_action) {
  n <- sum(missing)
  if (n == 0L) return(invisible())
  if (na_action == "fail") {
    stop_arg(n, " subject(s) have a missing trait or covariate (na_action = \"fail\")")
  }
  message(sprintf("dropping %d subject(s) with a missing trait or covariate", n))
}

#' Covariates as a numeric matrix with `n` rows, missing values kept (none:
#' NULL), so that they can be lined up before subjects are dropped.
#' @noRd
covariate_matrix <- function(covariates, n) {
  if (is.null(covariates)) return(NULL)
  if (is.numeric(covariates) && is.null(dim(covariates))) covariates <- matrix(covariates)
  if (!is.matrix(covariates) || !is.numeric(covariates)) {
    stop_arg("covariates must be a numeric matrix, a data frame or a formula's right side")
  }
  if (nrow(covariates) != n) stop_arg("covariates must have length(y) = ", n, " rows")
  covariates
}

#' Covariates as a numeric matrix with `n` rows (none: zero columns).
#' @noRd
check_covariates <- function(covariates, n) {
  if (is.null(covariates)) return(matrix(0, n, 0L))
  if (is.numeric(covariates) && is.null(dim(covariates))) covariates <- matrix(covariates)
  covariates <- check_matrix(covariates, "covariates")
  if (nrow(covariates) != n) stop_arg("covariates must have length(y) = ", n, " rows")
  covariates
}

#' The subjects of a null model and what it is fitted to: the trait
#' `frame` ([study_frame()]) lined up with the subjects of `input` (a
#' genotype input, or [trait_input()]), the trait checked for `family`, the
#' design (intercept and covariates), the conditioning genotypes and the
#' kinship cut to the analysed subjects ("subjects" their IDs). Every check
#' here comes before anything is fitted.
#' @noRd
subject_study <- function(frame, input, family, na_action, condition, kinship, missing) {
  study <- align_study(frame, input$ids, input$n_subjects, na_action, input$what)
  y <- check_trait(study$y, family)
  X <- cbind(1, check_covariates(study$covariates, length(y)))
  conditioning <- condition_genotypes(condition, input, study, missing)
  kinship <- kinship_of(kinship, input, study$rows)
  list(y = y, X = X, conditioning = conditioning, kinship = kinship, family = family,
       rows = study$rows, at = study$at, n_trait = study$n_trait,
       subjects = input$ids[study$rows], dropped = study$dropped)
}

#' The trait's own subjects as the input a null model is fitted to without
#' genotypes.
#' @noRd
trait_input <- function(frame) {
  list(ids = frame$ids, n_subjects = length(frame$y), what = "the trait")
}

#' The subjects of `G` (a genotype source or a list of feature matrices)
#' as the input a null model is fitted to; `n_trait` the trait's length.
#' @noRd
subject_input <- function(G, n_trait) {
  if (is.list(G) && !is.data.frame(G) && !inherits(G, "tovl_source")) {
    return(genotype_input(G, NULL, n_trait))
  }
  source_input(as_source(G))
}

#' A genotype source as the input of a test or a null model.
#' @noRd
source_input <- function(source) {
  list(source = source, ids = source_subjects(source), what = source_label(source),
       n_subjects = source_size(source))
}

#' The positions in the genotype `input` of the subjects of the fitted
#' null model `fit`, in the model's order: matched by ID, the input's other
#' subjects dropped with a message; without IDs the model's positions in
#' its trait, which the input must follow.
#' @noRd
fitted_rows <- function(fit, input) {
  what <- input$what
  if (is.null(fit$subjects)) {
    if (!is.null(input$ids)) {
      stop_arg("the null model has no subject IDs but ", what, " has: fit it to a trait ",
               "named by subject ID (names(y), or data's row names or id column)")
    }
    if (input$n_subjects != fit$n_trait) {
      stop_arg(what, " must have ", fit$n_trait, " rows, one per subject of the trait the ",
               "null model was fitted to")
    }
    return(fit$at)
  }
  if (is.null(input$ids)) {
    stop_arg("the null model's subjects have IDs but ", what, " has none: give ", what,
             " row names (the subject IDs)")
  }
  rows <- subject_rows(fit$subjects, input$ids, function(n, total, first) {
    sprintf(paste("%d of the null model's %d subjects are not in %s (the first: '%s'):",
                  "fit the null model to the subjects of %s, null_model(..., G = %s)"),
            n, total, what, first, what, what)
  })
  report_unmatched(setdiff(input$ids, fit$subjects), paste("of", what, "not in the null model"))
  rows
}

#' What an individual-data test asks for, as one object with named fields:
#' the trait `y` (or a fitted null model) with the arguments of its model,
#' the genotypes `G` and `sets`, and the [variant_filters()],
#' [genotype_coding()] and weights of the sets. The option objects are
#' checked here; the rest by [individual_study()], which takes it.
#' @noRd
individual_request <- function(y, G, sets = NULL, covariates = NULL, family = "gaussian",
                               data = NULL, na_action = "drop", id = NULL, condition = NULL,
                               kinship = NULL, filters = variant_filters(),
                               coding = genotype_coding(), weights = "auto",
                               beta_shapes = c(1, 25)) {
  options <- coding_options(filters, coding)
  structure(list(y = y, G = G, sets = sets, covariates = covariates, family = family,
                 data = data, na_action = na_action, id = id, condition = condition,
                 kinship = kinship, filters = options$filters, coding = options$coding,
                 weights = weights, beta_shapes = beta_shapes),
            class = "tovl_request")
}

#' The study side of the individual-data tests, for an
#' [individual_request()]: the null model's subjects (a fitted model, or a
#' trait whose model is fitted later by study_fit()), lined up with the
#' genotype input, the sets to read, their coding and weights. Every check
#' here comes before anything is fitted or drawn.
#' @noRd
individual_study <- function(request) {
  y <- request$y
  G <- request$G
  sets <- request$sets
  coding <- request$coding
  filters <- request$filters
  weights <- request$weights
  beta_shapes <- request$beta_shapes
  missing <- coding$missing
  fit <- subjects <- NULL
  if (inherits(y, "tovl_null_model")) {
    fit <- y
    input <- genotype_input(G, sets, fit$n_trait, coding$genotypes)
    rows <- fitted_rows(fit, input)
    conditioned <- fit$conditioned
  } else {
    frame <- study_frame(y, request$covariates, request$data, request$id)
    input <- genotype_input(G, sets, length(frame$y), coding$genotypes)
    subjects <- subject_study(frame, input, request$family, request$na_action,
                              request$condition, request$kinship, missing)
    rows <- subjects$rows
    conditioned <- condition_names(subjects$conditioning)
  }
  jobs <- genotype_jobs(input, sets, rows)
  coding <- new_coding(genotypes = input$genotypes, minor_allele = coding$minor_allele,
                       maf = filters$maf, mac = filters$mac, call_rate = filters$call_rate,
                       missing = missing, conditioned = conditioned)
  weights <- check_weights(weights, jobs, coding$genotypes, beta_shapes[1L], beta_shapes[2L])
  list(fit = fit, subjects = subjects, jobs = jobs, coding = coding, weights = weights,
       beta_shapes = if (identical(weights, "beta")) beta_shapes)
}

#' An error when a test of a fitted null model is also given arguments of
#' the model (`given`, named by argument, TRUE where given): they belong to
#' [null_model()].
#' @noRd
refuse_model_arguments <- function(given) {
  if (any(given)) {
    stop_arg(paste(names(given)[given], collapse = ", "), " belong(s) to the null model: ",
             "y is a fitted null model, so give them to null_model() instead")
  }
}

#' The settings of a test of `study` by `method` under the fitted null
#' model `fit`; `...` adds the fields particular to the test.
#' @noRd
study_settings <- function(study, fit, method, n_null, powers, ...) {
  new_settings("individual data", method, n_null, powers, family = fit$family,
               n_subjects = fit$n_subjects, n_covariates = fit$n_covariates,
               model = fit$label, kinship = fit$kinship,
               weights = study$weights, beta_shapes = study$beta_shapes,
               coding = study$coding, condition = fit$condition, ...)
}

#' The genotype input `G` of a test: one source (a matrix or a source
#' object; with `sets`, or as a single set of all its columns) or a list of
#' feature matrices; with the subject IDs and count of the input, and
#' whether it holds genotypes (`genotypes`, or where NA its values decide).
#' @noRd
genotype_input <- function(G, sets, n_trait, genotypes = NA) {
  if (is.list(G) && !is.data.frame(G) && !inherits(G, "tovl_source")) {
    if (!is.null(sets)) {
      stop_arg("sets needs G to be one matrix or a PLINK fileset (or another genotype source), ",
               "not a list")
    }
    matrices <- check_sets(G, "G", function(g, name) matrix_genotypes(g, name)$genotypes)
    n <- nrow(matrices[[1L]])
    ids <- rownames(matrices[[1L]])
    for (i in seq_along(matrices)) {
      if (nrow(matrices[[i]]) != n) {
        stop_arg(sprintf("G[[%d]]", i), " must have length(y) = ", n_trait, " rows")
      }
      if (!identical(rownames(matrices[[i]]), ids)) {
        stop_arg("the feature matrices of G must have the same row names (subject IDs)")
      }
    }
    return(list(matrices = matrices, ids = ids, n_subjects = n, what = "G",
                genotypes = if (is.na(genotypes)) {
                  all(vapply(matrices, looks_like_genotypes, NA))
                } else {
                  genotypes
                }))
  }
  if (inherits(G, "tovl_source") && is.null(sets)) {
    stop_arg("sets must be given when G is a genotype source such as a PLINK fileset")
  }
  source <- as_source(G)
  # A matrix without sets is one set, whose values decide its coding.
  if (is.na(genotypes)) {
    genotypes <- !is.null(sets) || !inherits(source, "tovl_matrix_source") ||
      looks_like_genotypes(source$genotypes)
  }
  c(source_input(source), list(genotypes = genotypes))
}

#' The jobs of a test over `input` for the subjects at `rows`: sets over
#' one source (the sets named, or one set of all its variants), or a list
#' of matrices; whether it is a scan, and where its sets lie.
#' @noRd
genotype_jobs <- function(input, sets, rows) {
  if (!is.null(input$matrices)) {
    matrices <- lapply(input$matrices, function(g) g[rows, , drop = FALSE])
    return(list(sets = matrices, is_scan = TRUE))
  }
  source <- input$source
  source_verify(source)
  if (is.null(sets)) {
    all <- list(set = seq_len(nrow(source_variants(source))))
    return(list(sets = new_sets(source, all, rows), is_scan = FALSE))
  }
  columns <- resolve_sets(sets, source)
  list(sets = new_sets(source, columns, rows), is_scan = TRUE,
       positions = locate_sets(source, columns))
}

#' Where the variants of a scan's sets over a genotype source lie: their
#' names, chromosomes and positions, one row per variant (NULL for a list
#' of matrices or a source without positions).
#' @noRd
variant_positions <- function(jobs) {
  sets <- jobs$sets
  if (!inherits(sets, "tovl_sets")) return(NULL)
  variants <- source_variants(sets$source)
  at <- sort(unique(unlist(sets$columns)))
  if (is.null(variants$position) || anyNA(variants$variant[at])) return(NULL)
  variants[at, c("variant", "chromosome", "position"), drop = FALSE]
}

#' Checks `weights` and returns them as the sets use them: NULL, "beta"
#' (with its two shapes), or one finite non-negative number per feature;
#' over a genotype source with sets, a vector named by variant covering
#' every variant of the sets (a set takes its variants' weights by name).
#' "auto" is "beta" for genotypes and NULL for other features.
#' @noRd
check_weights <- function(weights, jobs, genotypes, beta_shape1, beta_shape2) {
  if (identical(weights, "auto")) weights <- if (genotypes) "beta"
  if (is.null(weights) || identical(weights, "none")) return(NULL)
  if (identical(weights, "beta")) {
    if (!genotypes) {
      stop_arg("weights = \"beta\" weighs genotypes by their allele frequency, ",
               "but G holds other features (genotypes = FALSE or values outside [0, 2])")
    }
    for (shape in list(list(beta_shape1, "beta_shape1"), list(beta_shape2, "beta_shape2"))) {
      v <- shape[[1L]]
      if (!is.numeric(v) || length(v) != 1L || !is.finite(v) || v <= 0) {
        stop_arg(shape[[2L]], " must be one positive finite number")
      }
    }
    return(weights)
  }
  if (!is.numeric(weights) || !is.null(dim(weights))) {
    stop_arg("weights must be \"auto\", \"beta\", NULL (none) or a numeric vector")
  }
  if (!all(is.finite(weights)) || any(weights < 0)) {
    stop_arg("weights must be finite and not negative")
  }
  sets <- jobs$sets
  if (inherits(sets, "tovl_sets") && jobs$is_scan) {
    variants <- source_variants(sets$source)$variant
    needed <- unique(variants[unlist(sets$columns)])
    if (is.null(names(weights)) || anyNA(needed)) {
      stop_arg("weights for a scan over a genotype source must be named by variant ",
               "(and G must have variant names)")
    }
    absent <- setdiff(needed, names(weights))
    if (length(absent) > 0L) stop_arg("weights has no entry for variant '", absent[1L], "'")
    return(weights[needed])
  }
  counts <- if (inherits(sets, "tovl_sets")) nrow(source_variants(sets$source)) else
    vapply(sets, ncol, 0L)
  for (count in counts) {
    if (length(weights) != count) {
      stop_arg("weights must have one entry per feature (", count, ")")
    }
  }
  unname(weights)
}
