# adaptive_test_meta(): the adaptive test of several studies' scores,
# matched by variant and summed, by the simulation route of the summary
# statistics.

#' Adaptive power-sum test of a meta-analysis of studies' scores
#'
#' Combines studies that share, for each set, their scores U and null
#' covariance V named by variant (as [study_scores()] computes them from a
#' study's own data): the scores and covariances of a set are matched by
#' variant name across the studies and summed, \eqn{U = \sum_s U_s}{U =
#' sum_s U_s} and \eqn{V = \sum_s V_s}{V = sum_s V_s}, and the sum is
#' tested as [adaptive_test_summary()] tests (U, V): the same powers, null
#' draws of \eqn{U \sim N(0, V)}{U ~ N(0, V)}, rank p-values, early
#' stopping in scans and tail estimation. Summing scores is the
#' fixed-effect meta-analysis of score tests: each study's scores come from
#' its own null model (its covariates and, for a linear model, its own
#' residual variance), so the sum equals the scores of the pooled data only
#' when the studies share one null model.
#'
#' A set takes the union of the variants its studies list, in the order in
#' which they first appear (the first study's order, then variants new in
#' the next, ...); a variant a study does not list adds nothing to that
#' study's share (zero score, zero rows and columns of covariance), and a
#' set a study does not have gets nothing from it. The sums are formed
#' study by study in the order of `studies`, starting from zero, so a
#' meta-analysis equals, bit for bit, [adaptive_test_summary()] of the
#' scores and covariances summed in that order after the same matching.
#'
#' The studies must count the same allele of each variant: a score changes
#' sign with the allele counted. [study_scores()] therefore counts the
#' allele the genotype source counts unless told otherwise, and a
#' meta-analysis of several studies warns when some counted their own
#' minor alleles.
#'
#' @param studies A list of studies, or a character vector of the files
#'   [write_study_scores()] wrote. A study is a "tovl_study_scores" object
#'   ([study_scores()], [read_study_scores()]), the path of its file, a
#'   list with `U` (the scores, a numeric vector named by variant) and `V`
#'   (their null covariance, with the variant names as row and column
#'   names, in any order) of one set, or a list of such lists named by set
#'   for a scan. Variant names must be present and distinct within a set.
#' @param weights `NULL` (the scores as the studies computed them) or
#'   non-negative numbers named by variant: variant j of the summed scores
#'   enters as \eqn{w_j U_j}{w[j] U[j]}, with covariance \eqn{w_j w_k
#'   V_{jk}}{w[j] w[k] V[j, k]}. Weights computed by the studies, such as
#'   the Beta weights of [study_scores()], are in their scores already.
#' @param standardize Whether the summed scores are divided by their null
#'   standard deviations \eqn{\sqrt{V_{jj}}}{sqrt(V[j, j])} (before
#'   `weights`), so that every variant weighs alike; a variant without
#'   variance in any study gets weight 0.
#' @inheritParams adaptive_test_summary
#' @return A "tovl_test" object (see [adaptive_test()]), or a "tovl_scan"
#'   when the studies give their sets by name; its settings name the test
#'   `"meta-analysis"` and hold the number of studies.
#' @seealso [study_scores()], [adaptive_test_summary()]
#' @export
#' @examples
#' set.seed(1)
#' d <- tovl_example
#' sets <- split(colnames(d$G), d$genes)
#' half <- seq_len(nrow(d$G)) <= nrow(d$G) / 2
#' first <- study_scores(d$y[half], d$G[half, ], d$covariates[half, ], sets = sets)
#' second <- study_scores(d$y[!half], d$G[!half, ], d$covariates[!half, ], sets = sets)
#' adaptive_test_meta(list(first, second), n_null = 2000)
adaptive_test_meta <- function(studies, powers = c(1:8, Inf), n_null = NULL, cores = 1,
                               keep_null = FALSE, on_error = NULL,
                               stopping = "auto", tails = "auto", timeout = NULL,
                               weights = NULL, standardize = FALSE, control = scan_control()) {
  keep_null <- check_flag(keep_null)
  standardize <- check_flag(standardize)
  powers <- check_test_powers(powers)
  read <- meta_studies(studies)
  jobs <- summed_sets(read$studies)
  weights <- check_meta_weights(weights, jobs)
  summary_route(jobs, read$is_scan, powers, n_null, cores, keep_null, stopping, tails,
                scan_control_of(control, on_error, timeout), test = "meta-analysis",
                prepare = meta_preparer(powers, weights, standardize), weights = weights,
                standardize = standardize, n_studies = length(read$studies))
}

#' The studies of a meta-analysis, each as a list of its sets' checked
#' scores (`u`, named by variant) and covariances (`v`, in the order of
#' `u`), and whether they make a scan (sets given by name) or one test.
#' @noRd
meta_studies <- function(studies) {
  if (is.character(studies)) studies <- as.list(studies)
  if (!is.list(studies) || length(studies) == 0L || is_score_pair(studies) ||
      inherits(studies, "tovl_study_scores")) {
    stop_arg("studies must be a list of studies: study_scores() results, their files, ",
             "or lists of U and V")
  }
  labels <- if (is.null(names(studies))) {
    sprintf("studies[[%d]]", seq_along(studies))
  } else {
    sprintf("studies[[\"%s\"]]", names(studies))
  }
  read <- Map(study_sets, studies, labels)
  single <- !vapply(read, function(study) study$is_scan, NA)
  if (any(single) && !all(single)) {
    stop_arg("studies mix a single set (U and V) with sets given by name: give every study ",
             "its sets by name")
  }
  own <- vapply(read, function(study) study$own_minor, NA)
  if (length(read) > 1L && any(own)) {
    warning("the scores of ", quoted(labels[own]), " count each study's own minor allele ",
            "(study_scores(minor_allele = TRUE)): a variant whose minor allele differs between ",
            "studies adds scores of opposite signs", call. = FALSE)
  }
  list(studies = unname(lapply(read, function(study) study$sets)), is_scan = !all(single))
}

#' The sets of one study (see [meta_studies()]), `label` naming it in
#' messages, and whether its scores count the study's own minor alleles.
#' @noRd
study_sets <- function(study, label) {
  if (is.character(study) && length(study) == 1L) study <- read_study_scores(study)
  is_scan <- TRUE
  own_minor <- FALSE
  if (inherits(study, "tovl_study_scores")) {
    is_scan <- study$is_scan
    coding <- study$settings$coding
    own_minor <- isTRUE(coding$genotypes && coding$minor_allele)
    study <- study$sets
  } else if (is_score_pair(study)) {
    is_scan <- FALSE
    study <- list(set = study)
  } else if (!is.list(study) || length(study) == 0L ||
             !all(vapply(study, is_score_pair, NA))) {
    stop_arg(label, " must be a study: a list of U and V, a list of them named by set, ",
             "or a study_scores() result or its file")
  }
  if (length(study) > 0L) {
    set_names <- names(study)
    if (is.null(set_names) || anyNA(set_names) || any(set_names == "")) {
      stop_arg(label, " must name its sets")
    }
    if (anyDuplicated(set_names)) {
      stop_arg(label, " lists the set '", set_names[duplicated(set_names)][1L], "' twice")
    }
  }
  sets <- Map(function(pair, set) check_score_pair(pair, sprintf("%s, set '%s'", label, set)),
              study, names(study))
  list(sets = sets, is_scan = is_scan, own_minor = own_minor)
}

#' Whether `x` is one set's scores: a list with U and V.
#' @noRd
is_score_pair <- function(x) is.list(x) && !is.data.frame(x) && all(c("U", "V") %in% names(x))

#' One set's scores `pair$U` and covariance `pair$V` checked (`label`
#' naming them): U named by distinct variants, V a covariance with those
#' names as row and column names, in any order; returned in the order of U.
#' @noRd
check_score_pair <- function(pair, label) {
  variants <- names(pair$U)
  u <- check_vector(pair$U, paste0(label, ": U"))
  if (is.null(variants)) stop_arg(label, ": U must be named by variant")
  check_ids(variants, paste0(label, ": names(U)"), "variant name")
  names(u) <- variants
  v <- frame_as_matrix(pair$V, paste0(label, ": V"))
  if (is.matrix(v)) {
    if (is.null(rownames(v)) || is.null(colnames(v)) || anyDuplicated(rownames(v)) ||
        anyDuplicated(colnames(v)) || !setequal(rownames(v), variants) ||
        !setequal(colnames(v), variants)) {
      stop_arg(label, ": V must have the variant names of U as its row and column names")
    }
    v <- v[variants, variants, drop = FALSE]
  }
  list(u = u, v = check_covariance(v, paste0(label, ": V"), length(u), "length(U)"))
}

#' Each set's scores and covariance summed over the studies, matched by
#' variant name: the sets in the order in which they first appear, each
#' with the union of its studies' variants in that order; a study without a
#' variant or a set adds nothing to it.
#' @noRd
summed_sets <- function(studies) {
  labels <- unique(unlist(lapply(studies, names)))
  if (length(labels) == 0L) stop_arg("no study has the scores of any set")
  sets <- lapply(labels, function(label) {
    parts <- Filter(Negate(is.null), lapply(studies, function(study) study[[label]]))
    variants <- unique(unlist(lapply(parts, function(part) names(part$u))))
    u <- stats::setNames(numeric(length(variants)), variants)
    v <- matrix(0, length(variants), length(variants), dimnames = list(variants, variants))
    for (part in parts) {
      at <- match(names(part$u), variants)
      u[at] <- u[at] + part$u
      v[at, at] <- v[at, at] + part$v
    }
    list(u = u, v = v)
  })
  stats::setNames(sets, labels)
}

#' The meta-analysis weights, checked: NULL, or non-negative numbers named
#' by variant covering every variant of the sets (`jobs`).
#' @noRd
check_meta_weights <- function(weights, jobs) {
  if (is.null(weights) || identical(weights, "none")) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights)) || is.null(names(weights))) {
    stop_arg("weights must be NULL or numbers named by variant")
  }
  if (!all(is.finite(weights)) || any(weights < 0)) {
    stop_arg("weights must be finite and not negative")
  }
  check_ids(names(weights), "names(weights)", "variant name")
  needed <- unique(unlist(lapply(jobs, function(job) names(job$u))))
  absent <- setdiff(needed, names(weights))
  if (length(absent) > 0L) stop_arg("weights has no entry for the variant(s) ", quoted(absent))
  weights[needed]
}

#' The problem of one summed set: its scores weighted and standardised as
#' asked, then that of the summary statistics.
#' @noRd
meta_preparer <- function(powers, weights, standardize) {
  force(weights)
  force(standardize)
  prepare <- summary_preparer(powers)
  function(job) prepare(scale_scores(job, weights, standardize))
}

#' The scores `job$u` and covariance `job$v` of a set with variant j scaled
#' by its weight and, for `standardize`, by one over its null standard
#' deviation (weight 0 for a variant without variance).
#' @noRd
scale_scores <- function(job, weights, standardize) {
  scale <- if (!is.null(weights)) unname(weights[names(job$u)])
  if (standardize) {
    sd <- sqrt(diag(job$v))
    flat <- sd <= 1e-8 * max(sd)
    if (all(flat)) stop_arg("no variant of the set has a score variance above zero")
    scale <- (if (is.null(scale)) 1 else scale) * ifelse(flat, 0, 1 / sd)
  }
  if (is.null(scale)) return(job)
  list(u = job$u * scale, v = job$v * outer(scale, scale))
}
