# adaptive_test_meta(): the adaptive test of several studies' scores,
# matched by variant (name, or place and alleles), aligned to one counted
# allele, weighed and filtered on the pooled allele frequencies and summed,
# by the simulation route of the summary statistics.

#' Adaptive power-sum test of a meta-analysis of studies' scores
#'
#' Combines studies that share, for each set, their scores U and null
#' covariance V named by variant (as [study_scores()] computes them from a
#' study's own data): the variants of a set are matched across the studies,
#' every study is aligned to one counted allele, the scores and covariances
#' are summed, \eqn{U = \sum_s U_s}{U = sum_s U_s} and \eqn{V = \sum_s
#' V_s}{V = sum_s V_s}, weighed by the pooled allele frequencies, and the sum
#' is tested as [adaptive_test_summary()] tests (U, V): the same powers,
#' null draws of \eqn{U \sim N(0, V)}{U ~ N(0, V)}, rank p-values, early
#' stopping in scans and tail estimation. Summing scores is the
#' fixed-effect meta-analysis of score tests: each study's scores come from
#' its own null model (its covariates, its own residual variance or
#' kinship), so the sum equals the scores of the pooled data when the
#' studies share one null model.
#'
#' @section Matching: Variants are matched by name (`match = "id"`) or by
#'   chromosome, position and the pair of alleles (`match = "position"`, a
#'   leading "chr" of the chromosome ignored, the alleles in either order
#'   and on either strand), which needs studies that record them
#'   ([study_scores()] does from PLINK and VCF files). A set takes the union
#'   of the variants its studies list, in the order in which they first
#'   appear (the first study's order, then variants new in the next, ...);
#'   a variant a study does not list adds nothing to that study's share,
#'   and a set a study does not have gets nothing from it. Studies that
#'   share no variant of any set are an error (such as one naming variants
#'   by rsID and the other by chromosome and position); a set whose
#'   studies share less than `overlap` of its variants is named in a
#'   warning.
#'
#' @section Alleles: Every variant is counted in its pooled minor allele,
#'   as the test of the pooled data counts it (the allele counted by the
#'   first study that lists it with both alleles where the studies give no
#'   allele counts). A study that counts the other allele has the sign of
#'   its score and of its covariance's row and column changed; alleles on
#'   the other strand (A/C against T/G) are complemented. An allele
#'   recorded as missing ("0" or "."), as PLINK
#'   records the absent allele of a monomorphic variant, matches either.
#'   A strand-ambiguous variant (alleles A/T or C/G) is aligned by its
#'   frequencies, its counted allele taken as the same where both studies
#'   put it on the same side of 1/2, and dropped when a study's minor allele
#'   frequency exceeds 0.4, as the strand cannot then be told. A variant
#'   whose alleles differ between studies is dropped. The flips and drops
#'   are counted and named in a message, and listed in the results.
#'   Studies without alleles (lists of U and V) are taken to count the
#'   same allele.
#'
#' @section Weights and filters: The pooled frequency of a variant's counted
#'   allele is its count over the studies' called alleles, aligned; the
#'   pooled minor allele frequency and count give the `filters` and the
#'   Beta weights of [adaptive_test()]: variant j enters as \eqn{w_j
#'   U_j}{w[j] U[j]}, with covariance \eqn{w_j w_k V_{jk}}{w[j] w[k] V[j,
#'   k]}. So a variant gets one weight in every study, that of the pooled
#'   data. By default the test adapts over the family of weightings of
#'   [adaptive_test()], Beta(1, 25) of the pooled minor allele frequency and
#'   equal weights: the statistics of every power under every weighting, the
#'   null ones from the same simulated scores (the draws of the first
#'   weighting replayed for the others), and the adaptive p-value the rank
#'   of the smallest p-value over all of them. The sums are formed study by
#'   study in the order of `studies`, starting from zero, and then weighed,
#'   so a meta-analysis with one weighting equals, bit for bit,
#'   [adaptive_test_summary()] of the scores and covariances summed in that
#'   order after the same matching and alignment and then weighed.
#'
#' @section Against the pooled data: Each study's scores come from its own
#'   null model, \eqn{U_s = G_s' \Sigma_s^{-1} r_s}{U_s = G_s' S_s^-1 r_s}
#'   and \eqn{V_s = G_s' P_s G_s}{V_s = G_s' P_s G_s}, so the sum is the
#'   score test of the pooled data under the model in which every study
#'   keeps its own covariate effects (its intercept included), its own
#'   imputation of missing calls and its own residual variance (or
#'   kinship). For a binary trait that is the pooled logistic model with
#'   the covariates given per study (the study as a covariate, when the
#'   studies adjust for nothing else): its scores and covariance equal the
#'   sums to rounding, and so do its statistics under the pooled-frequency
#'   weights. For a quantitative trait a pooled analysis with one residual
#'   variance weighs the studies differently. Two halves of snpStats'
#'   for.exercise (1,000 subjects) written by plink1.9 with its default
#'   alleles, with residual variances of 1.11 and 1.64, gave an
#'   equal-weights burden z of -3.507 in the meta-analysis and in the pooled
#'   data under each study's null model (to 15 digits), -3.456 in the
#'   pooled data with a study intercept and -3.580 without; with the
#'   studies' alleles ignored the burden p was 0.008 instead of 0.0005
#'   (data-raw/meta_alignment.R). The simulated p-values agree within
#'   Monte Carlo error rather than bit for bit, as the square-root factor
#'   of a covariance that differs in its last bits may draw other null
#'   scores from the same seed.
#'
#' @param studies A list of studies, or a character vector of the files
#'   [write_study_scores()] wrote. A study is a "tovl_study_scores" object
#'   ([study_scores()], [read_study_scores()]), the path of its file, a
#'   list with `U` (the scores, a numeric vector named by variant), `V`
#'   (their null covariance, with the variant names as row and column
#'   names, in any order) and optionally `variants` (as in [study_scores()])
#'   of one set, or a list of such lists named by set for a scan. Variant
#'   names must be present and distinct within a set.
#' @param weights `"auto"` (when every study gives its allele counts, the
#'   family [weightings()] of Beta(`beta_shape1`, `beta_shape2`) and equal
#'   weights, as [adaptive_test()] weighs genotypes; none otherwise), a
#'   [weightings()] family (its own weights named by variant), or one
#'   weighting alone: `"beta"`, `NULL` (none) or non-negative numbers named
#'   by variant.
#' @param beta_shape1,beta_shape2 The shapes of the Beta weights of
#'   `"beta"` and `"auto"`.
#' @param filters A [variant_filters()] object: the range of pooled minor
#'   allele frequencies and the least pooled minor allele count a variant
#'   needs to be tested; they need the studies' allele counts, except at
#'   their defaults. The call rate is each study's filter
#'   ([study_scores()]'s `call_rate`).
#' @param match `"id"` to match variants by name, `"position"` by
#'   chromosome, position and alleles.
#' @param overlap The least share of a set's variants that its studies
#'   share without a warning.
#' @param standardize Whether the summed scores are divided by their null
#'   standard deviations \eqn{\sqrt{V_{jj}}}{sqrt(V[j, j])} (before
#'   `weights`), so that every variant weighs alike; a variant without
#'   variance in any study gets weight 0.
#' @inheritParams adaptive_test_summary
#' @return A "tovl_test" object (see [adaptive_test()]), or a "tovl_scan"
#'   when the studies give their sets by name; its settings name the test
#'   `"meta-analysis"` and hold the number of studies. Its attribute
#'   "variants" is a data frame with a row for each variant of each set:
#'   "set", "variant", "chromosome", "position", "counted", "other",
#'   "n_studies" (listing it), "n_flipped" (of those, counting its other
#'   allele), "frequency" (pooled, of the counted allele, the minor one), "mac" (pooled),
#'   "weight" and "status" ("tested", "filtered", "strand-ambiguous" or
#'   "alleles differ").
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
                               weights = "auto", beta_shape1 = 1, beta_shape2 = 25,
                               filters = variant_filters(), match = c("id", "position"),
                               overlap = 0.5, standardize = FALSE, control = scan_control()) {
  match <- match.arg(match)
  keep_null <- check_flag(keep_null)
  standardize <- check_flag(standardize)
  powers <- check_test_powers(powers)
  if (!inherits(filters, "tovl_filters")) stop_arg("filters must be a variant_filters() object")
  if (filters$call_rate > 0) {
    stop_arg("the call rate is each study's filter: give call_rate to study_scores()")
  }
  if (!is.numeric(overlap) || length(overlap) != 1L || !(overlap >= 0 && overlap <= 1)) {
    stop_arg("overlap must be one number in [0, 1]")
  }
  read <- meta_studies(studies)
  aligned <- aligned_sets(read$studies, read$labels, match, overlap)
  pooled <- pooled_weights(aligned, weights, c(beta_shape1, beta_shape2), filters$maf,
                           filters$mac, tails)
  note_auto_weights(weights, pooled$setting, tails)
  report_alignment(pooled$variants)
  result <- summary_route(pooled$jobs, read$is_scan, powers, n_null, cores, keep_null,
                          stopping, tails, scan_control_of(control, on_error, timeout),
                          test = "meta-analysis",
                          prepare = meta_preparer(powers, standardize, is_family(pooled$setting)),
                          weights = pooled$setting, beta_shapes = pooled$beta_shapes,
                          standardize = standardize, n_studies = length(read$studies))
  attr(result, "variants") <- pooled$variants
  result
}

#' The studies of a meta-analysis, each as a list of its sets' checked
#' scores (`u`, named by variant), covariances (`v`, in the order of `u`)
#' and variant descriptions (`variants`, NULL when not given), their labels
#' in messages, and whether they make a scan (sets given by name) or one
#' test.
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
  list(studies = unname(lapply(read, function(study) study$sets)), labels = labels,
       is_scan = !all(single))
}

#' The sets of one study (see [meta_studies()]), `label` naming it in
#' messages; scores of an earlier version, which do not describe their
#' variants, are refused.
#' @noRd
study_sets <- function(study, label) {
  if (is.character(study) && length(study) == 1L) study <- read_study_scores(study)
  is_scan <- TRUE
  if (inherits(study, "tovl_study_scores")) {
    check_scores_format(study, label)
    is_scan <- study$is_scan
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
  list(sets = sets, is_scan = is_scan)
}

#' Whether `x` is one set's scores: a list with U and V.
#' @noRd
is_score_pair <- function(x) is.list(x) && !is.data.frame(x) && all(c("U", "V") %in% names(x))

#' One set's scores `pair$U`, covariance `pair$V` and variant descriptions
#' `pair$variants` checked (`label` naming them): U named by distinct
#' variants, V a covariance with those names as row and column names, the
#' descriptions a data frame with a row for each, all in any order;
#' returned in the order of U.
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
  list(u = u, v = check_covariance(v, paste0(label, ": V"), length(u), "length(U)"),
       variants = check_variant_table(pair$variants, variants, label))
}

#' The columns of a set's variant descriptions, as [study_scores()] writes
#' them.
#' @noRd
variant_columns <- c("variant", "chromosome", "position", "counted", "other", "frequency",
                     "allele_count", "called")

#' A set's variant descriptions (`table`, NULL for none) checked against
#' its variants' names, in their order; the alleles upper case, a missing
#' allele ("0", ".", "") as NA.
#' @noRd
check_variant_table <- function(table, variants, label) {
  if (is.null(table)) return(NULL)
  if (!is.data.frame(table) || !all(variant_columns %in% names(table))) {
    stop_arg(label, ": variants must be a data frame with the columns ", quoted(variant_columns))
  }
  at <- match(variants, table$variant)
  if (anyNA(at) || nrow(table) != length(variants)) {
    stop_arg(label, ": variants must have one row for each variant of U")
  }
  table <- table[at, variant_columns, drop = FALSE]
  for (column in c("counted", "other")) {
    alleles <- toupper(as.character(table[[column]]))
    alleles[alleles %in% c("", ".", "0")] <- NA
    table[[column]] <- alleles
  }
  counts <- table$allele_count
  if (!is.numeric(counts) || !is.numeric(table$called) ||
      any(!is.na(counts) & (counts < 0 | counts > 2 * table$called))) {
    stop_arg(label, ": variants must count at most 2 alleles of each called subject")
  }
  rownames(table) <- NULL
  table
}

#' Every set of the `studies` (labelled by `labels`) with its parts matched
#' by variant (`match`: by name or by place and alleles) and aligned: a
#' list of sets, each the keys of its variants' union, the study parts with
#' the position of each of their variants in that union and its sign (+1,
#' -1, or NA when the variant is dropped), and the union's descriptions.
#' Stops when the studies share no variant; warns for the sets they share
#' less than `overlap` of.
#' @noRd
aligned_sets <- function(studies, labels, match, overlap) {
  set_labels <- unique(unlist(lapply(studies, names)))
  if (length(set_labels) == 0L) stop_arg("no study has the scores of any set")
  sets <- lapply(set_labels, function(set) {
    listed <- which(vapply(studies, function(study) !is.null(study[[set]]), NA))
    parts <- lapply(listed, function(s) {
      part <- studies[[s]][[set]]
      part$study <- s
      part$keys <- variant_keys(part, match, sprintf("%s, set '%s'", labels[s], set))
      part
    })
    align_parts(parts)
  })
  names(sets) <- set_labels
  check_overlap(sets, studies, labels, match, overlap)
  sets
}

#' The keys that match the variants of a set's `part` across studies:
#' their names, or chromosome:position:alleles, the alleles unordered and
#' taken on the strand that sorts first.
#' @noRd
variant_keys <- function(part, match, label) {
  if (match == "id") return(names(part$u))
  table <- part$variants
  if (is.null(table) || anyNA(table$chromosome) || anyNA(table$position) ||
      anyNA(table$counted) || anyNA(table$other)) {
    variant <- if (is.null(table)) names(part$u)[1L] else
      table$variant[is.na(table$chromosome) | is.na(table$position) | is.na(table$counted) |
                      is.na(table$other)][1L]
    stop_arg(label, ": match = \"position\" needs the chromosome, position and both alleles ",
             "of every variant, which '", variant, "' lacks (match = \"id\" matches by name)")
  }
  pair <- function(a, b) ifelse(a < b, paste(a, b, sep = "/"), paste(b, a, sep = "/"))
  direct <- pair(table$counted, table$other)
  flipped <- pair(complement(table$counted), complement(table$other))
  alleles <- ifelse(!is.na(flipped) & flipped < direct, flipped, direct)
  paste(sub("^chr", "", table$chromosome, ignore.case = TRUE),
        format(table$position, scientific = FALSE, trim = TRUE), alleles, sep = ":")
}

#' The complementary base of each allele of one base, NA for the others.
#' @noRd
complement <- function(alleles) {
  out <- chartr("ACGT", "TGCA", alleles)
  out[!alleles %in% c("A", "C", "G", "T")] <- NA
  out
}

#' The parts of one set (each with its `keys`) aligned: the union of their
#' keys in order of first appearance, each variant's reference (the first
#' part that lists it with both alleles, else the first that lists it),
#' each part's variant positions in the union (`at`) and signs (`sign`),
#' and for each variant of the union why it is dropped (NA when it is not).
#' @noRd
align_parts <- function(parts) {
  keys <- unique(unlist(lapply(parts, `[[`, "keys")))
  n <- length(keys)
  reference <- list(variant = rep(NA_character_, n), chromosome = rep(NA_character_, n),
                    position = rep(NA_real_, n), counted = rep(NA_character_, n),
                    other = rep(NA_character_, n), frequency = rep(NA_real_, n),
                    known = logical(n), part = rep(NA_integer_, n))
  for (k in seq_along(parts)) {
    part <- parts[[k]]
    at <- match(part$keys, keys)
    table <- part$variants
    if (is.null(table)) {
      fill <- at[is.na(reference$variant[at])]
      reference$variant[fill] <- names(part$u)[match(fill, at)]
      reference$part[fill] <- k
      next
    }
    known <- !is.na(table$counted) & !is.na(table$other)
    take <- is.na(reference$variant[at]) | (known & !reference$known[at])
    for (field in c("variant", "chromosome", "position", "counted", "other", "frequency")) {
      reference[[field]][at[take]] <- table[[field]][take]
    }
    reference$known[at[take]] <- known[take]
    reference$part[at[take]] <- k
  }
  dropped <- rep(NA_character_, n)
  parts <- lapply(seq_along(parts), function(k) {
    part <- parts[[k]]
    part$at <- match(part$keys, keys)
    part$sign <- rep(1, length(part$at))
    if (!is.null(part$variants)) {
      oriented <- orient_alleles(reference, part$at, part$variants, reference$part[part$at] == k)
      part$sign <- oriented$sign
      why <- oriented$dropped
      dropped[part$at[!is.na(why)]] <<- why[!is.na(why)]
    }
    part
  })
  list(keys = keys, parts = parts, reference = reference, dropped = dropped)
}

#' The sign that aligns each variant of a part (its descriptions `table`,
#' at positions `at` of the union) to the counted allele of the union's
#' `reference`: +1 for the same allele, -1 for the other, on either strand;
#' a strand-ambiguous pair by the side of 1/2 its frequencies lie on. For
#' a variant that cannot be aligned, the reason in `dropped`; the variants
#' the part is the reference of (`own`) keep their sign.
#' @noRd
orient_alleles <- function(reference, at, table, own) {
  E <- reference$counted[at]
  O <- reference$other[at]
  c1 <- table$counted
  o1 <- table$other
  same <- function(x, y) is.na(x) | is.na(y) | x == y
  known <- !(is.na(E) & is.na(O)) & !(is.na(c1) & is.na(o1))
  direct_same <- same(c1, E) & same(o1, O)
  direct_flip <- same(c1, O) & same(o1, E)
  c2 <- complement(c1)
  o2 <- complement(o1)
  strand_same <- (is.na(c1) | !is.na(c2)) & (is.na(o1) | !is.na(o2)) & same(c2, E) & same(o2, O)
  strand_flip <- (is.na(c1) | !is.na(c2)) & (is.na(o1) | !is.na(o2)) & same(c2, O) & same(o2, E)
  sign <- ifelse(direct_same, 1, ifelse(direct_flip, -1, ifelse(strand_same, 1,
                                                                 ifelse(strand_flip, -1, NA))))
  dropped <- ifelse(is.na(sign), "alleles differ", NA_character_)
  flipped_strand <- complement(E)
  ambiguous <- !is.na(flipped_strand) & !is.na(O) & flipped_strand == O & !is.na(sign)
  if (any(ambiguous)) {
    f_ref <- reference$frequency[at]
    f <- table$frequency
    settled <- !is.na(f_ref) & !is.na(f) & pmin(f_ref, 1 - f_ref) <= 0.4 & pmin(f, 1 - f) <= 0.4
    sign[ambiguous] <- ifelse((f_ref[ambiguous] - 0.5) * (f[ambiguous] - 0.5) > 0, 1, -1)
    unsettled <- ambiguous & !settled
    sign[unsettled] <- NA
    dropped[unsettled] <- "strand-ambiguous"
  }
  keep <- !known | own
  sign[keep] <- 1
  dropped[keep] <- NA
  list(sign = sign, dropped = dropped)
}

#' Stops when, over the `sets` (aligned), the studies share no variant of
#' any set that two of them list, saying how each names its variants;
#' warns, naming them, for the sets whose studies share less than
#' `overlap` of its variants.
#' @noRd
check_overlap <- function(sets, studies, labels, match, overlap) {
  shared <- lapply(sets, function(set) {
    if (length(set$parts) < 2L) return(NULL)
    in_all <- Reduce(intersect, lapply(set$parts, `[[`, "keys"))
    c(shared = length(in_all), total = length(set$keys))
  })
  shared <- do.call(rbind, shared)
  if (is.null(shared)) return(invisible())
  if (sum(shared[, "shared"]) == 0) {
    examples <- vapply(seq_along(studies), function(s) {
      first <- studies[[s]][[1L]]
      if (is.null(first)) "" else sprintf("%s names its variants like '%s'", labels[s],
                                          names(first$u)[1L])
    }, "")
    how <- if (match == "id") {
      paste("give them the same names, or match = \"position\" to match them by chromosome,",
            "position and alleles")
    } else {
      "check that the studies use one genome build and one naming of chromosomes"
    }
    stop_arg("the studies share no variant of any set (matched by ",
             if (match == "id") "name" else "chromosome, position and alleles", "): ",
             paste(examples[examples != ""], collapse = ", "), " (", how, ")")
  }
  low <- which(shared[, "shared"] < overlap * shared[, "total"])
  if (length(low) > 0L) {
    warning(sprintf(paste("%d set(s) have less than %g%% of their variants in every study",
                          "that has them (%s)"),
                    length(low), 100 * overlap,
                    listed(sprintf("'%s': %d of %d", rownames(shared)[low], shared[low, "shared"],
                                   shared[low, "total"]))), call. = FALSE)
  }
}

#' The sets to test from the `aligned` ones: each set's scores and
#' covariance summed over its parts in study order (signs aligned), over
#' the variants that are not dropped and pass the filters (`maf`, `mac`)
#' on their pooled frequencies, with their weights from the pooled minor
#' allele frequency (see [meta_weightings()] for `weights`, `shapes` and
#' `tails`): `weights`, a list of each weighting's (NULL for none); the
#' table of every variant; the weights as the settings record them.
#' @noRd
pooled_weights <- function(aligned, weights, shapes, maf, mac, tails) {
  aligned <- lapply(aligned, count_minor_allele)
  pooled <- lapply(aligned, pooled_counts)
  unknown <- any(unlist(Map(function(set, counts) anyNA(counts$frequency[is.na(set$dropped)]),
                            aligned, pooled)))
  filtering <- !identical(as.numeric(maf), c(0, 0.5)) || mac > 1
  if (unknown && filtering) {
    stop_arg("filters act on pooled allele frequencies, but some studies give no allele ",
             "counts (lists of U and V without variants): leave filters at their defaults")
  }
  weights <- meta_weightings(weights, unknown, shapes, tails)
  if (is_family(weights)) shapes <- weights$beta_shapes
  sets <- Map(function(set, counts, label) {
    minor <- pmin(counts$frequency, 1 - counts$frequency)
    passes <- is.na(minor) | (minor >= maf[1L] & minor <= maf[2L] & counts$mac >= mac)
    tested <- is.na(set$dropped) & passes
    list(job = summed_scores(set, tested), minor = minor, counts = counts,
         reference = set$reference,
         status = ifelse(!is.na(set$dropped), set$dropped, ifelse(tested, "tested", "filtered")),
         label = label)
  }, aligned, pooled, names(aligned))
  jobs <- lapply(sets, `[[`, "job")
  members <- if (is_family(weights)) {
    weights$own <- check_meta_weights(weights$own, jobs)
    as.list(weights$members)
  } else if (identical(weights, "beta")) {
    list("beta")
  } else {
    weights <- check_meta_weights(weights, jobs)
    list(if (is.null(weights)) "equal" else "own")
  }
  members <- stats::setNames(members, unlist(members))
  own <- if (is_family(weights)) weights$own else weights
  jobs <- Map(function(job, set) {
    tested <- set$status == "tested"
    job$weights <- lapply(members, function(member) {
      switch(member, beta = beta_of_frequency(set$minor[tested], shapes), equal = NULL,
             own = unname(own[names(job$u)]))
    })
    job
  }, jobs, sets)
  variants <- do.call(rbind, Map(variant_rows, sets, jobs))
  rownames(variants) <- NULL
  uses_beta <- identical(weights, "beta") || (is_family(weights) && "beta" %in% weights$members)
  list(jobs = jobs, variants = variants, setting = weights,
       beta_shapes = if (uses_beta) as.double(shapes))
}

#' The weights of a meta-analysis, checked: `weights = "auto"` gives the
#' family of [default_weightings()] (of `shapes`; the Beta weights alone
#' with an explicit [importance_sampling()] `tails`, as [auto_weights()]
#' says) when every study gives its allele counts, none when some do not
#' (`unknown`); "beta" and a family with a Beta member need the counts.
#' Returned as the settings record them: a family, "beta", NULL, or the
#' numbers as given.
#' @noRd
meta_weightings <- function(weights, unknown, shapes, tails) {
  if (identical(weights, "auto")) {
    weights <- if (!unknown) auto_weights(tails, shapes[1L], shapes[2L])
  }
  if (identical(weights, "beta")) check_beta_shapes(shapes[1L], shapes[2L])
  if (unknown && (identical(weights, "beta") ||
                  (is_family(weights) && "beta" %in% weights$members))) {
    stop_arg("Beta weights weigh by the pooled allele frequencies, but some studies give no ",
             "allele counts (lists of U and V without variants): give weights = NULL or ",
             "numbers named by variant")
  }
  weights
}

#' The pooled counts of each variant of an aligned set: its counted
#' allele's copies over the studies' called alleles (counts of the other
#' allele turned round), the frequency, minor allele count, how many parts
#' list it and how many count its other allele; NA where a part gives no
#' counts.
#' @noRd
pooled_counts <- function(set) {
  n <- length(set$keys)
  count <- numeric(n)
  alleles <- numeric(n)
  n_studies <- integer(n)
  n_flipped <- integer(n)
  for (part in set$parts) {
    at <- part$at
    n_studies[at] <- n_studies[at] + 1L
    flipped <- !is.na(part$sign) & part$sign < 0
    n_flipped[at] <- n_flipped[at] + flipped
    table <- part$variants
    if (is.null(table)) {
      count[at] <- NA
      next
    }
    called <- 2 * table$called
    count[at] <- count[at] + ifelse(flipped, called - table$allele_count, table$allele_count)
    alleles[at] <- alleles[at] + called
  }
  frequency <- count / alleles
  frequency[!is.finite(frequency)] <- NA
  list(frequency = frequency, mac = pmin(count, alleles - count), n_studies = n_studies,
       n_flipped = n_flipped)
}

#' A set's scores `u` and covariance `v` over its `tested` variants (named
#' by the reference's names): zero, plus each part's aligned share in study
#' order.
#' @noRd
summed_scores <- function(set, tested) {
  keep <- which(tested)
  variants <- set$reference$variant[keep]
  u <- stats::setNames(numeric(length(keep)), variants)
  v <- matrix(0, length(keep), length(keep), dimnames = list(variants, variants))
  for (part in set$parts) {
    mine <- which(part$at %in% keep)
    if (length(mine) == 0L) next
    at <- match(part$at[mine], keep)
    sign <- part$sign[mine]
    if (all(sign == 1)) {
      u[at] <- u[at] + part$u[mine]
      v[at, at] <- v[at, at] + part$v[mine, mine, drop = FALSE]
    } else {
      u[at] <- u[at] + sign * part$u[mine]
      v[at, at] <- v[at, at] + part$v[mine, mine, drop = FALSE] * outer(sign, sign)
    }
  }
  list(u = u, v = v)
}

#' An aligned set whose variants are counted in their pooled minor allele,
#' as the test of the pooled data counts them: where the counted allele is
#' the more frequent one, every part's sign is turned and the reference's
#' alleles swapped.
#' @noRd
count_minor_allele <- function(set) {
  frequency <- pooled_counts(set)$frequency
  major <- which(!is.na(frequency) & frequency > 0.5)
  if (length(major) == 0L) return(set)
  set$parts <- lapply(set$parts, function(part) {
    turn <- part$at %in% major
    part$sign[turn] <- -part$sign[turn]
    part
  })
  counted <- set$reference$counted[major]
  set$reference$counted[major] <- set$reference$other[major]
  set$reference$other[major] <- counted
  set
}

#' The Beta(shapes) density at each minor allele frequency, 0 for a
#' monomorphic variant, whose score carries nothing.
#' @noRd
beta_of_frequency <- function(minor, shapes) {
  ifelse(minor > 0, stats::dbeta(minor, shapes[1L], shapes[2L]), 0)
}

#' The rows of a set's variants in the results' table, with the weights
#' of the first weighting.
#' @noRd
variant_rows <- function(set, job) {
  counts <- set$counts
  weight <- rep(NA_real_, length(set$status))
  tested <- set$status == "tested"
  weight[tested] <- if (is.null(job$weights[[1L]])) 1 else job$weights[[1L]]
  data.frame(set = rep(set$label, length(set$status)), variant = set$reference$variant,
             chromosome = set$reference$chromosome, position = set$reference$position,
             counted = set$reference$counted, other = set$reference$other,
             n_studies = counts$n_studies, n_flipped = counts$n_flipped,
             frequency = counts$frequency, mac = counts$mac, weight = weight,
             status = set$status, stringsAsFactors = FALSE)
}

#' A message naming the variants some study counted on the other allele
#' and those dropped as strand-ambiguous or with alleles that differ.
#' @noRd
report_alignment <- function(variants) {
  flipped <- variants$variant[variants$n_flipped > 0L & variants$status == "tested"]
  ambiguous <- variants$variant[variants$status == "strand-ambiguous"]
  differ <- variants$variant[variants$status == "alleles differ"]
  parts <- c(
    if (length(flipped) > 0L) {
      sprintf("%d variant(s) counted on the other allele in some study, their scores turned (%s)",
              length(flipped), listed(unique(flipped)))
    },
    if (length(ambiguous) > 0L) {
      sprintf(paste("dropped %d strand-ambiguous variant(s), A/T or C/G with a minor allele",
                    "frequency above 0.4 (%s)"), length(ambiguous), listed(unique(ambiguous)))
    },
    if (length(differ) > 0L) {
      sprintf("dropped %d variant(s) whose alleles differ between studies (%s)",
              length(differ), listed(unique(differ)))
    })
  if (length(parts) > 0L) message("aligning the studies: ", paste(parts, collapse = "; "))
}

#' The meta-analysis weights, checked: NULL, or non-negative numbers named
#' by variant covering every variant of the sets (`jobs`).
#' @noRd
check_meta_weights <- function(weights, jobs) {
  if (is.null(weights) || identical(weights, "none")) return(NULL)
  if (!is.numeric(weights) || !is.null(dim(weights)) || is.null(names(weights))) {
    stop_arg("weights must be \"auto\", \"beta\", NULL, numbers named by variant or a ",
             "weightings() family (whose own weights are named by variant)")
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

#' The problem of one summed set: that of the summary statistics of its
#' scores under its weighting (`job$weights`, weighted and standardised as
#' asked), or for a `family` the statistics of every weighting side by
#' side, their null scores from the first weighting's draws; a set left
#' without variants is empty.
#' @noRd
meta_preparer <- function(powers, standardize, family) {
  force(standardize)
  force(family)
  prepare <- summary_preparer(powers)
  function(job) {
    if (length(job$u) == 0L) {
      stop(errorCondition("no variant of the set is left after alignment and filters",
                          class = c("tovl_empty_set", "tovl_error"), call = NULL))
    }
    if (!family) return(prepare(scale_scores(job$u, job$v, job$weights[[1L]], standardize)))
    weightings <- lapply(job$weights, function(weights) {
      scale <- score_scale(job$v, weights, standardize)
      scores <- job$u * scale
      list(scale = scale, scores = scores, statistic = power_statistics(scores, powers))
    })
    first <- weightings[[1L]]$scale
    problem <- prepare(list(u = weightings[[1L]]$scores, v = job$v * outer(first, first)))
    family_problem(problem, weightings, powers, "simulation", list())
  }
}

#' The scores `u` and covariance `v` of a set with variant j scaled by its
#' factor from [score_scale()]; unchanged without weights or
#' standardisation.
#' @noRd
scale_scores <- function(u, v, weights, standardize) {
  if (is.null(weights) && !standardize) return(list(u = u, v = v))
  scale <- score_scale(v, weights, standardize)
  list(u = u * scale, v = v * outer(scale, scale))
}

#' The factor of each variant of a set with covariance `v`: its weight
#' (`weights`, NULL for 1) and, for `standardize`, one over its null
#' standard deviation (0 for a variant without variance).
#' @noRd
score_scale <- function(v, weights, standardize) {
  scale <- if (is.null(weights)) rep(1, nrow(v)) else weights
  if (standardize) {
    sd <- sqrt(diag(v))
    flat <- sd <= 1e-8 * max(sd)
    if (all(flat)) stop_arg("no variant of the set has a score variance above zero")
    scale <- scale * ifelse(flat, 0, 1 / sd)
  }
  scale
}
