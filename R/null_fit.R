# null_model(): the null model of the individual-data tests fitted once,
# as a user object that adaptive_test() and study_scores() take in place of
# the trait, that prints what was fitted and that saveRDS() keeps (plain
# lists and matrices, nothing tied to the session).

#' Fit the null model once, for any number of tests
#'
#' Fits the null model of [adaptive_test()]: the trait `y` (a vector, or a
#' formula read from `data`), its covariates, the `family`, a `kinship` for
#' related subjects (a linear or logistic mixed model) and the
#' conditioning variants of `condition`. The result is passed to
#' [adaptive_test()] (and [study_scores()]) as its first argument in place
#' of the trait, so that the model, which for a mixed model with a dense
#' kinship costs minutes, is fitted once for every set, scan and job.
#'
#' The subjects are those with a trait and every covariate (subjects with
#' a missing value are dropped, with a message, or are an error with
#' `na_action = "fail"`), in the order of the trait, or, with `G`, the
#' subjects of the genotype source `G` that have a trait, in `G`'s order,
#' as the one-step call [adaptive_test()]`(y, G, ...)` takes them. A test
#' of the fitted model reads from its `G` exactly the model's subjects,
#' matched by ID in any order; subjects of `G` outside the model are
#' dropped with a message, and a subject of the model missing from `G` is
#' an error. So `adaptive_test(null_model(y, ..., G = G), G, sets = s)`
#' gives the results of `adaptive_test(y, G, ..., sets = s)` bit for bit
#' (and so does a model fitted without `G` when the trait and `G` hold the
#' same subjects in the same order).
#'
#' The fit is made of numbers only (no connection, pointer or environment),
#' so it can be saved with [saveRDS()] and read in another R session or on
#' another machine; the kinship itself is not kept, only what the model
#' needs (for a mixed model, a whitening of each family's covariance).
#'
#' @section A scan split over jobs: The model is fitted once and saved;
#'   each job (say one per chromosome on a cluster) reads it and tests its
#'   sets:
#'   \preformatted{
#' # once
#' fit <- null_model(y ~ age + sex, data = pheno, id = "iid",
#'                   family = "binomial", kinship = K)
#' saveRDS(fit, "null_model.rds")
#' # job c of 22, in its own R session (Rscript job.R c)
#' c <- commandArgs(trailingOnly = TRUE)[1]
#' fit <- readRDS("null_model.rds")
#' G <- plink_genotypes(sprintf("chr\%s", c))
#' scan <- adaptive_test(fit, G, sets = genes[[c]])
#' saveRDS(scan, sprintf("scan_chr\%s.rds", c))
#' }
#'   With a seed set in each job (`set.seed(c)`), each job's results are
#'   reproducible on their own.
#'
#' @inheritParams adaptive_test
#' @param y The trait: a numeric vector (0/1 for `family = "binomial"`)
#'   named by subject ID, or a formula `trait ~ covariates` read from
#'   `data`.
#' @param condition `NULL`, a numeric subjects x variants matrix (row names
#'   the subject IDs, or in the order of `y`), or variant IDs read from the
#'   genotype source `G`; see "Conditional analysis" in [adaptive_test()].
#' @param G `NULL`, or a genotype source ([genotype_sources]) whose subjects
#'   the model is fitted to and from which `condition`'s variants are read.
#' @param coding A [genotype_coding()] setting: its `missing` says what a
#'   missing genotype of a conditioning variant becomes.
#' @return An object of class "tovl_null_model": a list with "model" (the
#'   fitted model the tests use), "family", "label" (such as `"linear mixed
#'   null model"`), "subjects" (the IDs of the analysed subjects, in the
#'   model's order; `NULL` without IDs), "n_subjects", "n_cases" (binary
#'   traits), "n_covariates", "components" (the variance components: the
#'   residual variance of a linear model; h2, sigma2_g and sigma2_e of a
#'   linear mixed model, fitted by REML; tau and the h2 of the logit's
#'   liability scale, tau / (tau + pi^2 / 3), of a logistic mixed model,
#'   fitted by penalised quasi-likelihood), "estimation", "kinship" (the
#'   subjects and families of a mixed model, else `NULL`), "condition" and
#'   "dropped" (the subjects dropped for a missing value and for having no
#'   genotypes).
#' @seealso [adaptive_test()], [study_scores()]
#' @export
#' @examples
#' d <- tovl_example
#' y <- stats::setNames(d$y, rownames(d$G))
#' fit <- null_model(y, d$covariates)
#' fit
#' path <- tempfile(fileext = ".rds")
#' saveRDS(fit, path)
#' set.seed(1)
#' scan <- adaptive_test(readRDS(path), d$G, method = "simulation",
#'                       sets = split(colnames(d$G), d$genes))
#' set.seed(1)
#' same <- adaptive_test(y, d$G, d$covariates, method = "simulation",
#'                       sets = split(colnames(d$G), d$genes))
#' identical(scan, same)
null_model <- function(y, covariates = NULL, family = c("gaussian", "binomial"), data = NULL,
                       id = NULL, kinship = NULL, condition = NULL, G = NULL,
                       na_action = c("drop", "fail"), coding = genotype_coding()) {
  if (inherits(y, "tovl_null_model")) stop_arg("y is a fitted null model already")
  family <- match.arg(family)
  na_action <- match.arg(na_action)
  missing <- coding_options(variant_filters(), coding)$coding$missing
  frame <- study_frame(y, covariates, data, id)
  input <- if (is.null(G)) trait_input(frame) else subject_input(G, length(frame$y))
  new_null_fit(subject_study(frame, input, family, na_action, condition, kinship, missing))
}

#' The null model of `family` fitted to the trait `y` with design `X`
#' (intercept first), a mixed model with the subjects' `kinship`
#' (null_mixed.R): the kind [null_kind()] chooses, fitted by its method. A
#' model that leaves nothing to test is an error, before anything is drawn.
#' @noRd
fit_null_model <- function(y, X, family, kinship = NULL) {
  fit_model(null_kind(family, kinship), y, X, kinship)
}

#' The fitted null model of the subjects from [subject_study()], with what
#' its printout and the tests' settings say about it.
#' @noRd
new_null_fit <- function(subjects) {
  y <- subjects$y
  model <- fit_null_model(y, cbind(subjects$X, subjects$conditioning), subjects$family,
                          subjects$kinship)
  structure(list(model = model, family = subjects$family, label = model_label(model),
                 subjects = subjects$subjects, at = subjects$at, n_trait = subjects$n_trait,
                 n_subjects = length(y),
                 n_cases = if (subjects$family == "binomial") sum(y == 1),
                 n_covariates = ncol(subjects$X) - 1L,
                 components = model_components(model), estimation = model$estimation,
                 kinship = if (!is.null(subjects$kinship)) {
                   list(n_subjects = length(y), n_families = model$families,
                        h2 = model_components(model)[["h2"]])
                 },
                 condition = condition_record(subjects$conditioning),
                 conditioned = condition_names(subjects$conditioning),
                 dropped = subjects$dropped),
            class = "tovl_null_model")
}

#' How a printout names the variance components.
#' @noRd
component_names <- c(sigma2 = "residual variance", h2 = "h^2")

#' The fitted model of a test's study: the one it was given, or the one
#' its subjects give, fitted now.
#' @noRd
study_fit <- function(study) {
  if (!is.null(study$fit)) study$fit else new_null_fit(study$subjects)
}

#' @rdname null_model
#' @param x A "tovl_null_model" object.
#' @param digits Significant digits of the variance components.
#' @param ... Ignored.
#' @export
print.tovl_null_model <- function(x, digits = 4, ...) {
  cat("Null model: ", x$label, "\n", sep = "")
  cases <- if (!is.null(x$n_cases)) {
    sprintf(" (%d cases, %d controls)", x$n_cases, x$n_subjects - x$n_cases)
  }
  cat("Subjects: ", x$n_subjects, cases, ", covariates: ", x$n_covariates, "\n", sep = "")
  dropped <- c(if (x$dropped[["missing"]] > 0L) {
    sprintf("%d with a missing trait or covariate", x$dropped[["missing"]])
  }, if (x$dropped[["no_genotypes"]] > 0L) {
    sprintf("%d with a trait but no genotypes", x$dropped[["no_genotypes"]])
  })
  if (length(dropped) > 0L) cat("Dropped: ", paste(dropped, collapse = ", "), "\n", sep = "")
  if (!is.null(x$kinship)) {
    cat(sprintf("Kinship: %d subjects in %d families (connected components)\n",
                x$kinship$n_subjects, x$kinship$n_families))
  }
  if (length(x$components) > 0L) {
    names <- names(x$components)
    known <- names %in% names(component_names)
    names[known] <- component_names[names[known]]
    values <- paste(names, "=", vapply(x$components, function(v) format(signif(v, digits)), ""),
                    collapse = ", ")
    how <- if (!is.null(x$estimation)) sprintf(" (%s)", x$estimation) else ""
    note <- attr(x$components, "note")
    cat("Variance components", how, ": ", values, if (!is.null(note)) sprintf(" (%s)", note),
        "\n", sep = "")
  }
  condition <- describe_condition(x$condition)
  if (!is.null(condition)) cat(condition, "\n", sep = "")
  invisible(x)
}
