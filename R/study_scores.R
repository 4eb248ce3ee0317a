# The scores a study shares for a meta-analysis: its (U, V) per set from
# its own individual data, by the null model, coding, filters and weights
# of adaptive_test(), named by variant; written and read as one file per
# study.

#' A study's scores for a meta-analysis
#'
#' `study_scores()` computes, from one study's individual data, the scores
#' U and their null covariance V of every set, as [adaptive_test()] forms
#' them for its simulation route: the same null model (with the study's
#' covariates, `condition` and `kinship`), subject matching, genotype coding, filters,
#' imputation and weights, V being the covariance of U under the study's
#' null model (for the linear model scaled by the study's own residual
#' variance). U and V are named by variant, so that [adaptive_test_meta()]
#' can match the studies by variant name. `write_study_scores()` writes
#' them to one file for sharing, `read_study_scores()` reads such a file.
#'
#' The file is R's serialisation (RDS): it keeps the doubles bit for bit,
#' the variant names of U and V and the settings that made them in one
#' file that one call reads, where a text table would round V or need one
#' file per set. It holds scores and covariances only, no genotypes or
#' traits of subjects.
#'
#' By default the genotypes are counted in the allele the genotype source
#' counts (`minor_allele = FALSE`, unlike [adaptive_test()]): a score
#' changes sign with the allele counted, and each study's minor allele may
#' be another where frequencies are near one half, so only a fixed allele
#' adds up across studies. The studies must then count the same allele of
#' each variant. The Beta weights and the filters rest on the minor allele
#' frequency, whichever allele is counted. Standardised scores are formed
#' after summing, by [adaptive_test_meta()].
#'
#' A set the filters leave empty (or that holds only conditioning
#' variants) has no scores; a scan records it under "empty" with the
#' reason, and in a meta-analysis the study contributes nothing to it.
#'
#' @inheritParams genotype_coding
#' @inheritParams variant_filters
#' @inheritParams adaptive_test
#' @param minor_allele Whether each variant is counted in copies of this
#'   study's minor allele; see above for why the default is `FALSE`.
#' @return `study_scores()` and `read_study_scores()`: a
#'   "tovl_study_scores" object, a list with "sets" (for each set with
#'   scores, a list of `U` and `V` named by variant), "empty" (the sets
#'   without scores, named, with the reason), "is_scan" (whether the sets
#'   were given, as with `sets` or a list `G`) and "settings" (as those of
#'   [adaptive_test()]'s results). `write_study_scores()`: `file`,
#'   invisibly.
#' @seealso [adaptive_test_meta()]
#' @export
#' @examples
#' d <- tovl_example
#' scores <- study_scores(d$y, d$G, d$covariates, sets = split(colnames(d$G), d$genes))
#' scores
#' path <- tempfile(fileext = ".rds")
#' write_study_scores(scores, path)
#' identical(read_study_scores(path), scores)
study_scores <- function(y, G, covariates = NULL, family = c("gaussian", "binomial"),
                         sets = NULL, missing = c("mean", "error"), weights = "auto",
                         beta_shape1 = 1, beta_shape2 = 25, data = NULL,
                         na_action = c("drop", "fail"), id = NULL, genotypes = NA,
                         minor_allele = FALSE, maf = c(0, 0.5), mac = 1, call_rate = 0,
                         condition = NULL, kinship = NULL) {
  family <- match.arg(family)
  missing <- match.arg(missing)
  na_action <- match.arg(na_action)
  study <- individual_study(individual_request(
    y, G, sets, covariates = covariates, family = family, data = data, na_action = na_action,
    id = id, condition = condition, kinship = kinship,
    filters = variant_filters(maf, mac, call_rate),
    coding = genotype_coding(genotypes, minor_allele, missing), weights = weights,
    beta_shapes = c(beta_shape1, beta_shape2)))
  jobs <- study$jobs
  fit <- study_fit(study)
  model <- fit$model
  settings <- study_settings(study, fit, "simulation", NA_integer_, NULL)
  scored <- score_sets(jobs$sets, jobs$is_scan, model, settings, study$coding)
  structure(list(sets = scored$sets, empty = scored$empty, is_scan = jobs$is_scan,
                 settings = settings),
            class = "tovl_study_scores")
}

#' The scores of every set of `jobs` (a list of matrices or sets over a
#' source), read a block of sets at a time; in a scan a set without scores
#' is kept under "empty" with its reason and a failure names its set.
#' @noRd
score_sets <- function(jobs, is_scan, model, settings, coding) {
  empty <- character()
  if (!is_scan) {
    g <- read_block(ship_block(jobs, 1L))[[1L]]
    return(list(sets = list(set = set_scores(g, model, settings, coding)), empty = empty))
  }
  labels <- set_labels(jobs)
  sets <- list()
  # Blocks of sets as a scan reads them: a file is read once per block.
  for (at in split(seq_along(labels), ceiling(seq_along(labels) / 25))) {
    block <- read_block(ship_block(jobs, at))
    for (k in seq_along(at)) {
      i <- at[k]
      result <- tryCatch(set_scores(block[[k]], model, settings, coding), error = function(e) e)
      if (inherits(result, "tovl_empty_set")) {
        empty[labels[i]] <- conditionMessage(result)
      } else if (inherits(result, "error")) {
        stop(set_condition(result, i, labels[i]))
      } else {
        sets[[labels[i]]] <- result
      }
    }
  }
  list(sets = sets, empty = empty)
}

#' The scores U and null covariance V of one set's features `g`, prepared
#' and weighted as the individual-data test prepares them, named by
#' variant.
#' @noRd
set_scores <- function(g, model, settings, coding) {
  prepared <- prepare_genotypes(g, coding)
  g <- scale_features(prepared$genotypes, prepared$kept, model, settings)
  variants <- colnames(g)
  if (is.null(variants)) {
    stop_arg("the features of a study must be named by variant (column names), to be ",
             "matched across studies")
  }
  U <- drop(crossprod(g, null_residuals(model)))
  V <- score_covariance(model, g)
  names(U) <- variants
  dimnames(V) <- list(variants, variants)
  list(U = U, V = V)
}

#' @rdname study_scores
#' @param scores A "tovl_study_scores" object.
#' @param file The file's path.
#' @export
write_study_scores <- function(scores, file) {
  if (!inherits(scores, "tovl_study_scores")) {
    stop_arg("scores must be the result of study_scores()")
  }
  check_path(file)
  saveRDS(scores, file)
  invisible(file)
}

#' @rdname study_scores
#' @export
read_study_scores <- function(file) {
  check_path(file)
  if (!file.exists(file)) stop_arg("the file '", file, "' does not exist")
  scores <- tryCatch(readRDS(file), error = function(e) NULL)
  if (!inherits(scores, "tovl_study_scores")) {
    stop_arg("the file '", file, "' does not hold study scores written by write_study_scores()")
  }
  scores
}

#' Stops unless `file` is one path.
#' @noRd
check_path <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || file == "") {
    stop_arg("file must be one path")
  }
}

#' @rdname study_scores
#' @param x A "tovl_study_scores" object.
#' @param ... Ignored.
#' @export
print.tovl_study_scores <- function(x, ...) {
  settings <- x$settings
  empty <- if (length(x$empty) > 0L) sprintf(" (and %d without scores)", length(x$empty))
  cat(sprintf("Study scores: %d set(s)%s; %d subjects, %d covariate(s), %s\n",
              length(x$sets), if (is.null(empty)) "" else empty, settings$n_subjects,
              settings$n_covariates, model_name(settings)))
  scaling <- describe_scaling(settings)
  if (!is.null(scaling)) cat("Scores: ", scaling, "\n", sep = "")
  condition <- describe_condition(settings$condition)
  if (!is.null(condition)) cat(condition, "\n", sep = "")
  invisible(x)
}
