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

#' Type I error and power of the options of adaptive_test()
#'
#' One simulated design, each row an option of [adaptive_test()]: 400
#' subjects, covariates age and sex, 10 variants with minor allele
#' frequencies 0.01 to 0.3 (two haplotypes per subject from a latent normal
#' chain, neighbouring allele counts correlated at about 0.3), `n_null =
#' 200`, all powers `c(1:8, Inf)` unless the option says otherwise. Type I
#' error over 1000 null data sets, power over 500 data sets in which two
#' rare variants (frequencies about 0.015 and 0.045) carry effects of
#' opposite sign; both at \eqn{\alpha}{alpha} = 0.05 (Monte Carlo standard
#' error of a type I error of 0.05: 0.007). The binary trait has about 9%
#' cases.
#'
#' | trait | method | option | type I error | power |
#' |---|---|---|---|---|
#' | quantitative | permutation | default | 0.052 | 0.174 |
#' | quantitative | simulation | default | 0.037 | 0.206 |
#' | quantitative | permutation | `weights = "beta"` | 0.049 | 0.858 |
#' | quantitative | permutation | `standardize = TRUE` | 0.052 | 0.814 |
#' | quantitative | permutation | `standardize = TRUE, powers = Inf` | 0.050 | 0.876 |
#' | quantitative | permutation | `powers = 1` (burden) | 0.047 | 0.152 |
#' | binary, 9% cases | simulation | default | 0.051 | 0.056 |
#' | binary, 9% cases | permutation | default | 0.052 | 0.076 |
#' | binary, 9% cases | simulation | `standardize = TRUE` | 0.065 | 0.528 |
#' | binary, 9% cases | permutation | `standardize = TRUE` | 0.044 | 0.442 |
#'
#' On this design every option holds its level by permutation; a binary
#' trait with a confounding covariate is another matter (see "Choosing a
#' route" in [adaptive_test()]). Without weights or
#' standardisation the common variants dominate the scores, so effects on
#' rare variants are hard to see; Beta(1, 25) weights or z-scores (and
#' their maximum, power `Inf`) find them. With few cases the simulation
#' route is liberal once the rare variants count (0.065 with z-scores),
#' because their scores are far from normal; binary traits default to the
#' bootstrap route, which holds the level there (these rows were measured
#' before it existed).
#'
#' @format A data frame with one row per option: "trait", "method",
#'   "option", "type_I_error", "power" and "mc_se" (the Monte Carlo
#'   standard error of a type I error of 0.05).
#' @source Computed by `data-raw/operating_characteristics.R` in the package
#'   sources.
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
