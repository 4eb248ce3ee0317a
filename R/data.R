# Documentation of the data sets (made by the scripts in data-raw/).

#' A simulated association study
#'
#' 400 subjects with a quantitative and a binary trait, two covariates and
#' the minor-allele counts (0, 1, 2) of 24 variants in three genes "A" (8
#' variants), "B" (6) and "C" (10). Only two variants of gene "B" affect the
#' traits, with effects of opposite sign; genes "A" and "C" are null.
#'
#' @format A list with elements
#' \describe{
#'   \item{y}{quantitative trait, a numeric vector of 400 values.}
#'   \item{status}{binary trait (0/1), 400 values.}
#'   \item{G}{400 x 24 integer matrix of minor-allele counts, columns named
#'     after gene and position ("A1", ..., "C10").}
#'   \item{covariates}{400 x 2 numeric matrix: "age" (years) and "sex" (0/1).}
#'   \item{genes}{the gene of each column of `G`.}
#' }
#' @source Simulated by `data-raw/tovl_example.R` in the package sources.
#' @examples
#' str(tovl_example)
#' table(tovl_example$genes)
"tovl_example"

#' Type I error and power of the routes and options of adaptive_test()
#'
#' Each row a route (`method`) and option of [adaptive_test()] on one of
#' three simulated designs, with the defaults otherwise: `n_null = 1000`,
#' minor-allele counts with Beta(1, 25) weights, all powers `c(1:8, Inf)`.
#' Type I error at \eqn{\alpha}{alpha} = 0.05, 0.01 and 0.001 over 8,000
#' null data sets per row (Monte Carlo standard errors 0.0024, 0.0011 and
#' 0.00035 at the nominal levels), power at 0.05 over 4,000 data sets with
#' effects.
#'
#' * chain: 400 subjects, covariates age and sex, 10 variants with minor
#'   allele frequencies 0.01 to 0.3 (two haplotypes per subject from a
#'   latent normal chain, neighbouring allele counts correlated at about
#'   0.3); a quantitative trait, or a binary one with about 9% cases. Two
#'   rare variants (frequencies about 0.015 and 0.045) carry effects of
#'   opposite sign.
#' * confounder: 1,000 subjects, a covariate that shifts every allele
#'   frequency and the log odds of the trait by 1 logit per standard
#'   deviation, 10 common variants, 27% cases; two variants with log odds
#'   ratios 0.35 and -0.25.
#' * rare: 1,000 subjects, 6.6% cases, 7 of 10 variants below
#'   frequency 0.02, an unconfounded covariate; three rare variants raise the
#'   log odds by 1 per copy.
#'
#' Scores: "Beta" the default Beta(1, 25) weights, "unweighted" `weights =
#' NULL`, "z-scores" `weights = NULL, standardize = TRUE` (the column
#' "option" of the data); "Inf only" and "1 only" are `powers = Inf` and the
#' burden test `powers = 1`.
#'
#' | design | trait | method | scores | type I error at 0.05 | at 0.01 | at 0.001 | power |
#' |---|---|---|---|---|---|---|---|
#' | chain | quantitative | permutation | Beta | 0.050 | 0.0084 | 0.0000 | 0.871 |
#' | chain | quantitative | simulation | Beta | 0.050 | 0.0100 | 0.0001 | 0.850 |
#' | chain | quantitative | permutation | unweighted | 0.050 | 0.0105 | 0.0000 | 0.190 |
#' | chain | quantitative | permutation | z-scores | 0.051 | 0.0103 | 0.0000 | 0.839 |
#' | chain | quantitative | permutation | z-scores, Inf only | 0.053 | 0.0110 | 0.0008 | 0.863 |
#' | chain | quantitative | permutation | Beta, 1 only | 0.050 | 0.0097 | 0.0008 | 0.070 |
#' | chain | 9% cases | bootstrap | Beta | 0.048 | 0.0073 | 0.0000 | 0.517 |
#' | chain | 9% cases | permutation | Beta | 0.049 | 0.0079 | 0.0000 | 0.532 |
#' | chain | 9% cases | simulation | Beta | 0.060 | 0.0199 | 0.0006 | 0.563 |
#' | chain | 9% cases | bootstrap | z-scores | 0.049 | 0.0094 | 0.0001 | 0.436 |
#' | chain | 9% cases | permutation | z-scores | 0.047 | 0.0077 | 0.0000 | 0.452 |
#' | chain | 9% cases | simulation | z-scores | 0.065 | 0.0217 | 0.0005 | 0.506 |
#' | confounder | 27% cases | bootstrap | Beta | 0.049 | 0.0092 | 0.0001 | 0.494 |
#' | confounder | 27% cases | permutation | Beta | 0.080 | 0.0192 | 0.0004 | 0.569 |
#' | confounder | 27% cases | simulation | Beta | 0.051 | 0.0085 | 0.0001 | 0.465 |
#' | rare | 6.6% cases | bootstrap | Beta | 0.050 | 0.0079 | 0.0000 | 0.506 |
#' | rare | 6.6% cases | permutation | Beta | 0.054 | 0.0096 | 0.0000 | 0.483 |
#' | rare | 6.6% cases | simulation | Beta | 0.066 | 0.0191 | 0.0005 | 0.540 |
#' | rare | 6.6% cases | bootstrap | z-scores | 0.047 | 0.0084 | 0.0000 | 0.405 |
#' | rare | 6.6% cases | permutation | z-scores | 0.045 | 0.0096 | 0.0000 | 0.409 |
#' | rare | 6.6% cases | simulation | z-scores | 0.086 | 0.0306 | 0.0003 | 0.517 |
#'
#' The bootstrap, the default for a binary trait, holds its level in every
#' binary row. Permutation of logistic residuals does not when a covariate
#' confounds (0.080 at 0.05, 0.019 at 0.01); the normal null of the
#' simulation route is liberal whenever rare variants count and cases are
#' few (0.060 to 0.086 at 0.05, two to three times nominal at 0.01), while it
#' holds in the confounded design of common variants. For a quantitative
#' trait permutation and simulation hold their level. The 0.001 column
#' shows the floor of the counted adaptive p-value at `n_null = 1000`: with
#' several powers a null draw most extreme for another power also reaches
#' the observed smallest p-value, so the adaptive p-value rarely falls to
#' 0.001 = 1 / (B + 1) and the test is conservative at that level (a single
#' power, the rows with `powers = Inf` or `1`, reaches it); at 0.001 use a
#' larger `n_null` or tail estimation ([importance_sampling()]), and see
#' "Choosing a route" in [adaptive_test()] for the three levels at B = 1999.
#' The frequency weights and z-scores find effects on rare variants that the
#' unweighted scores, dominated by the common variants, miss (0.87 against
#' 0.19).
#'
#' @format A data frame with one row per design, route and option:
#'   "design", "trait", "method", "option", the type I error at 0.05, 0.01
#'   and 0.001 ("type_I_0.05", "type_I_0.01", "type_I_0.001"), "power" (at
#'   0.05) and "n_sets" (the null data sets counted).
#' @source Computed by `data-raw/operating_characteristics.R` in the package
#'   sources (8,000 null data sets per row, 34 minutes on 4 cores).
#' @examples
#' tovl_operating_characteristics
"tovl_operating_characteristics"

#' A gene scan of a simulated case-control cohort
#'
#' The scan of `data-raw/cohort.R`: 3,000 subjects (22% cases), age and sex
#' in a data frame in another row order than the .fam file, 300 genes of 5
#' to 60 variants written as a PLINK fileset, 61% of the 10,068 variants
#' with a minor allele frequency below 1%, and three causal genes
#' ("GENE017", "GENE142", "GENE263") in which half the rare variants raise
#' the log odds by 1.6 per copy. The fileset's first allele is the major one
#' for a random half of the variants. With the defaults of [adaptive_test()]
#' (minor-allele counts, Beta(1, 25) weights, the bootstrap route for a
#' binary trait, a scan depth of 1e5 with early stopping) all three causal
#' genes pass the Bonferroni threshold 0.05 / 300 and rank first to third,
#' with \eqn{\lambda}{lambda} = 1.06; without weights none passes (ranks 3,
#' 40.5 and 105), and with the fileset's coding kept as well the ranks fall
#' further.
#'
#' @format A data frame with one row per gene: "set", "causal", "n_variants",
#'   the adaptive p-values with the defaults ("p_defaults"), without weights
#'   ("p_unweighted") and without weights on the fileset's own allele coding
#'   ("p_as_coded"), and the draws used with the defaults ("n_null"). The
#'   attribute "lambda" holds the genomic inflation factor of each scan.
#' @source Simulated and scanned by `data-raw/cohort.R` in the package sources.
#' @examples
#' tovl_cohort[tovl_cohort$causal, ]
#' attr(tovl_cohort, "lambda")
"tovl_cohort"
