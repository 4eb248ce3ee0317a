# Documentation of the example data set (made by data-raw/tovl_example.R).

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
