# The scores a study shares for a meta-analysis: its unweighted (U, V) per
# set from its own individual data, with what each variant is (place,
# alleles, the counts of its counted allele), by the null model, coding and
# call-rate filter of adaptive_test(); written and read as one file per
# study.

#' A study's scores for a meta-analysis
#'
#' `study_scores()` computes, from one study's individual data, the scores
#' U and their null covariance V of every set: the same null model as
#' [adaptive_test()] (with the study's covariates, `condition` and
#' `kinship`), subject matching, call-rate filter and imputation, and for
#' each variant what [adaptive_test_meta()] needs to align the studies and
#' weigh the variants by their pooled frequencies. `write_study_scores()`
#' writes them to one file for sharing, `read_study_scores()` reads such a
#' file.
#'
#' @section Scores: U and V are the score statistics of the null model,
#'   free of the kinship's scale: \eqn{U = G'
#'   \Sigma^{-1} (y - X\hat\beta)}{U = G' Sigma^-1 (y - X b)} and \eqn{V =
#'   G' P G}{V = G' P G}, with \eqn{\Sigma}{Sigma} the trait's fitted
#'   covariance (\eqn{\sigma^2 I}{s2 I} for the linear model, a multiple of
#'   the kinship plus a multiple of I for the mixed one, the working
#'   covariance of the logistic models) and P its projection orthogonal to
#'   the covariates. The kinship is first divided by the mean of its
#'   diagonal (the scale of a relationship matrix), so that K, 2K or K/2
#'   (kinship coefficients, with diagonal 1/2, or a relationship matrix,
#'   with diagonal 1) fit the same \eqn{\Sigma}{Sigma} and give the same
#'   scores, bit for bit. U / V estimates a variant's effect in the trait's
#'   units and V is its inverse variance, so the studies of one
#'   meta-analysis must measure the trait in the same units: a trait
#'   multiplied by c divides U by c and V by c squared. They are
#'   [adaptive_test()]'s scores divided by its scale (the residual variance
#'   of a linear model), so a single study tests as [adaptive_test()] does.
#'
#'   The scores are unweighted and the variants are not filtered on their
#'   frequencies (only on `call_rate`, and a set's conditioning variants
#'   are left out): a meta-analysis weighs and filters the variants on
#'   their pooled frequencies, so that a variant is treated alike in every
#'   study.
#'
#' @section Variants: Each variant is counted in the allele the genotype
#'   source counts: the first allele (A1) of a PLINK .bim file, the ALT
#'   allele of a VCF file, the allele named by `counted` of
#'   [matrix_genotypes()] (unknown for a bare matrix). Every set records,
#'   beside U and V, a data frame "variants" with one row per variant of U:
#'   "variant", "chromosome", "position", "counted" (the counted allele),
#'   "other" (the other allele), "frequency" (of the counted allele among
#'   the called genotypes), "allele_count" (copies of the counted allele
#'   called) and "called" (subjects with a call). A study's own minor
#'   allele may be the other study's major one; [adaptive_test_meta()]
#'   aligns them.
#'
#' @section Files: The file is R's serialisation (RDS): it keeps the doubles
#'   bit for bit, the variant descriptions and the settings that made them
#'   (the study's sample size and model) in one file that one call reads,
#'   where a text table would round V or need one file per set. It holds
#'   scores, covariances and allele counts only, no genotypes or traits of
#'   subjects. A file written before the scores described their variants is
#'   refused, with what to do.
#'
#' A set the filter leaves empty (or that holds only conditioning
#' variants) has no scores; a scan records it under "empty" with the
#' reason, and in a meta-analysis the study contributes nothing to it.
#'
#' @inheritParams genotype_coding
#' @inheritParams variant_filters
#' @inheritParams adaptive_test
#' @param ... Nothing: the weights and the frequency filters of earlier
#'   versions (`weights`, `beta_shape1`, `beta_shape2`, `maf`, `mac`,
#'   `minor_allele`) are arguments of [adaptive_test_meta()], which forms
#'   them from the pooled frequencies.
#' @return `study_scores()` and `read_study_scores()`: a
#'   "tovl_study_scores" object, a list with "sets" (for each set with
#'   scores, a list of `U`, `V` and `variants`), "empty" (the sets without
#'   scores, named, with the reason), "is_scan" (whether the sets were
#'   given, as with `sets` or a list `G`), "settings" (as those of
#'   [adaptive_test()]'s results, with the study's "model") and "format"
#'   (the file format's version). `write_study_scores()`: `file`,
#'   invisibly.
#' @seealso [adaptive_test_meta()]
#' @export
#' @examples
#' d <- tovl_example
#' scores <- study_scores(d$y, d$G, d$covariates, sets = split(colnames(d$G), d$genes))
#' scores
#' head(scores$sets$A$variants)
#' path <- tempfile(fileext = ".rds")
#' write_study_scores(scores, path)
#' identical(read_study_scores(path), scores)
study_scores <- function(y, G, covariates = NULL, family = c("gaussian", "binomial"),
                         sets = NULL, missing = c("mean", "error"), data = NULL,
                         na_action = c("drop", "fail"), id = NULL, genotypes = NA,
                         call_rate = 0, condition = NULL, kinship = NULL, cores = 1, ...) {
  refuse_moved_arguments(...)
  if (inherits(y, "tovl_null_model")) {
    refuse_model_arguments(c(covariates = !is.null(covariates), family = !missing(family),
                             data = !is.null(data), na_action = !missing(na_action),
                             id = !is.null(id), condition = !is.null(condition),
                             kinship = !is.null(kinship)))
  }
  family <- match.arg(family)
  missing <- match.arg(missing)
  na_action <- match.arg(na_action)
  # Neither weights nor frequency filters: the meta-analysis forms them.
  study <- individual_study(individual_request(
    y, G, sets, covariates = covariates, family = family, data = data, na_action = na_action,
    id = id, condition = condition, kinship = kinship,
    filters = variant_filters(c(0, 0.5), 0, call_rate),
    coding = genotype_coding(genotypes, FALSE, missing), weights = NULL))
  jobs <- study$jobs
  fit <- study_fit(study)
  model <- fit$model
  settings <- study_settings(study, fit, "simulation", NA_integer_, NULL)
  described <- described_variants(jobs$sets)
  scorer <- function(g, report = NULL) set_scores(g, model, study$coding, described)
  scored <- unclass(run_sets(jobs$sets, cores, jobs$is_scan, scorer))
  if (!jobs$is_scan) scored <- list(set = scored)
  empty <- vapply(scored, inherits, NA, "tovl_failed_set")
  # The reason without the set's name, which names it already.
  prefixes <- sprintf("feature set %d (%s): ", which(empty), names(scored)[empty])
  reasons <- substring(vapply(scored[empty], `[[`, "", "error"), nchar(prefixes) + 1L)
  structure(list(sets = scored[!empty], empty = reasons, is_scan = jobs$is_scan,
                 settings = settings, format = study_scores_format),
            class = "tovl_study_scores")
}

#' The version of the scores' format: 2 since every set describes its
#' variants.
#' @noRd
study_scores_format <- 2L

#' Stops, saying where they went, for the arguments study_scores() no
#' longer takes; any other is unused.
#' @noRd
refuse_moved_arguments <- function(...) {
  given <- names(list(...))
  if (length(given) == 0L) return(invisible())
  moved <- intersect(given, c("weights", "beta_shape1", "beta_shape2", "maf", "mac",
                              "minor_allele"))
  if (length(moved) > 0L) {
    stop_arg("study_scores() writes unweighted scores of the source's counted allele: give ",
             paste(moved, collapse = ", "), " to adaptive_test_meta(), which weighs, filters ",
             "and aligns the variants on their pooled frequencies")
  }
  stop_arg("unused argument(s) of study_scores(): ",
           paste(if (is.null(given)) "(unnamed)" else given, collapse = ", "))
}

#' What the source of `jobs` says of the variants its sets use (name,
#' place, alleles), keyed by name; NULL for a list of matrices.
#' @noRd
described_variants <- function(jobs) {
  if (!inherits(jobs, "tovl_sets")) return(NULL)
  table <- source_variants(jobs$source)[sort(unique(unlist(jobs$columns))), , drop = FALSE]
  for (column in c("counted", "other")) {
    if (is.null(table[[column]])) table[[column]] <- NA_character_
  }
  table <- table[!is.na(table$variant), c("variant", "chromosome", "position", "counted",
                                          "other"), drop = FALSE]
  table$chromosome <- as.character(table$chromosome)
  table$counted <- as.character(table$counted)
  table$other <- as.character(table$other)
  rownames(table) <- NULL
  table
}

#' The scores U and null covariance V of one set's features `g`, prepared
#' as the individual-data test prepares them, on the model's standard
#' scale, named by variant, and the description of its variants (from
#' `described`, with the counts of the counted allele).
#' @noRd
set_scores <- function(g, model, coding, described) {
  prepared <- prepare_genotypes(g, coding)
  imputed <- prepared$genotypes
  variants <- colnames(imputed)
  if (is.null(variants)) {
    stop_arg("the features of a study must be named by variant (column names), to be ",
             "matched across studies")
  }
  # Dividing by the model's scale leaves the score statistics of its fitted
  # covariance, which the kinship's scale does not move.
  scale <- model$scale
  U <- drop(crossprod(imputed, null_residuals(model))) / scale
  V <- score_covariance(model, imputed) / scale^2
  names(U) <- variants
  dimnames(V) <- list(variants, variants)
  list(U = U, V = V, variants = variant_counts(g[, prepared$kept, drop = FALSE], coding,
                                               described))
}

#' One row per column of the genotypes `g` as read (missing calls NA): its
#' description from `described` (NA where unknown) and the counts of its
#' counted allele; features that are not genotypes have no counts.
#' @noRd
variant_counts <- function(g, coding, described) {
  variants <- colnames(g)
  at <- if (is.null(described)) rep(NA_integer_, length(variants)) else
    match(variants, described$variant)
  pick <- function(column, missing) {
    if (is.null(described)) rep(missing, length(variants)) else described[[column]][at]
  }
  called <- colSums(!is.na(g))
  count <- if (coding$genotypes) colSums(g, na.rm = TRUE) else rep(NA_real_, ncol(g))
  data.frame(variant = variants, chromosome = pick("chromosome", NA_character_),
             position = pick("position", NA_real_), counted = pick("counted", NA_character_),
             other = pick("other", NA_character_), frequency = unname(count / (2 * called)),
             allele_count = unname(count), called = unname(as.integer(called)),
             stringsAsFactors = FALSE)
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
  check_scores_format(scores, "scores")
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
  check_scores_format(scores, sprintf("the file '%s'", file))
  scores
}

#' Stops when the study scores `scores` (`label` naming them) come from a
#' version that did not describe the variants: their alleles and
#' frequencies cannot be aligned or pooled.
#' @noRd
check_scores_format <- function(scores, label) {
  described <- vapply(scores$sets, function(set) is.data.frame(set$variants), NA)
  if (identical(scores$format, study_scores_format) && all(described)) return(invisible())
  stop_arg(label, " holds study scores of an earlier version, which record neither the ",
           "variants' alleles nor their frequencies, so that the studies cannot be aligned ",
           "to one counted allele or weighed by pooled frequencies: run study_scores() ",
           "again on the study's data and write its result with write_study_scores()")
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
#' @export
print.tovl_study_scores <- function(x, ...) {
  settings <- x$settings
  empty <- if (length(x$empty) > 0L) sprintf(" (and %d without scores)", length(x$empty))
  cat(sprintf("Study scores: %d set(s)%s; %d subjects, %d covariate(s), %s\n",
              length(x$sets), if (is.null(empty)) "" else empty, settings$n_subjects,
              settings$n_covariates, model_name(settings)))
  alleles <- unlist(lapply(x$sets, function(set) set$variants$counted))
  cat(sprintf("Variants: %d, unweighted scores of the counted allele%s\n", length(alleles),
              if (length(alleles) > 0L && all(is.na(alleles))) " (alleles unknown)" else ""))
  condition <- describe_condition(settings$condition)
  if (!is.null(condition)) cat(condition, "\n", sep = "")
  invisible(x)
}
