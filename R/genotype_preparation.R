# What a set's genotypes go through before they are tested: the range
# check, the per-variant filters (call rate, minor allele frequency and
# count), the minor-allele coding, the imputation of missing calls and the
# Beta weights of the minor allele frequency. Features that are not
# genotypes are only imputed.

#' How the features of a test are coded and filtered, as the sets use it:
#' whether they are genotypes (`genotypes`: TRUE, FALSE), then for
#' genotypes the minor-allele coding, the `maf` range, the least `mac`
#' and `call_rate`, and for all what a missing value becomes; under
#' conditioning, the names of the conditioning variants a set drops from
#' itself (`conditioned`, NULL without conditioning).
#' @noRd
new_coding <- function(genotypes, minor_allele, maf, mac, call_rate, missing,
                       conditioned = NULL) {
  list(genotypes = genotypes, minor_allele = minor_allele, maf = maf, mac = mac,
       call_rate = call_rate, missing = missing, conditioned = conditioned)
}

#' Checks the filter arguments of [adaptive_test()].
#' @noRd
check_filters <- function(maf, mac, call_rate) {
  if (!is.numeric(maf) || length(maf) != 2L || anyNA(maf) || maf[1L] < 0 || maf[2L] > 0.5 ||
      maf[1L] > maf[2L]) {
    stop_arg("maf must be a range c(lowest, highest) within [0, 0.5]")
  }
  if (!is.numeric(mac) || length(mac) != 1L || is.na(mac) || mac < 0) {
    stop_arg("mac must be one number, at least 0")
  }
  if (!is.numeric(call_rate) || length(call_rate) != 1L || is.na(call_rate) ||
      call_rate < 0 || call_rate > 1) {
    stop_arg("call_rate must be one number in [0, 1]")
  }
}

#' Whether features read as genotype counts: every value observed lies in
#' [0, 2].
#' @noRd
looks_like_genotypes <- function(g) {
  observed <- g[!is.na(g)]
  length(observed) > 0L && all(observed >= 0 & observed <= 2)
}

#' The genotypes of one set ready to test: `g` (subjects x variants, NA
#' missing) checked, filtered, coded and imputed by `coding`. Returns the
#' matrix, the positions of the kept columns in `g` and what the set
#' reports (variants kept and dropped, alleles flipped, minor allele count,
#' carriers, imputed calls; under conditioning the names of the
#' conditioning variants dropped from it, "conditioned_out"). A set with no
#' variant left is a "tovl_empty_set" condition.
#' @noRd
prepare_genotypes <- function(g, coding) {
  out <- conditioned_out(g, coding)
  conditioned <- if (!is.null(coding$conditioned)) list(conditioned_out = colnames(g)[out])
  if (!coding$genotypes) {
    kept <- which(!out)
    if (any(out)) g <- g[, kept, drop = FALSE]
    imputed <- impute_missing(g, coding$missing)
    return(list(genotypes = imputed$genotypes, kept = kept,
                info = c(list(n_dropped = 0L, n_flipped = 0L, mac = NA_real_,
                              n_carriers = NA_integer_, n_imputed = imputed$n_imputed),
                         conditioned)))
  }
  check_genotype_range(g)
  observed <- colSums(!is.na(g))
  sums <- colSums(g, na.rm = TRUE)
  frequency <- ifelse(observed > 0, sums / (2 * observed), 0)
  minor <- pmin(frequency, 1 - frequency)
  # The minor allele count of the observed calls.
  mac <- ifelse(frequency <= 0.5, sums, 2 * observed - sums)
  kept <- which(!out & observed > 0 & observed >= coding$call_rate * nrow(g) &
                  minor >= coding$maf[1L] & minor <= coding$maf[2L] & mac >= coding$mac)
  if (length(kept) == 0L) {
    message <- sprintf("none of its %d variant(s) passes the filters (maf, mac, call_rate)",
                       ncol(g))
    stop(errorCondition(message, class = c("tovl_empty_set", "tovl_error"), call = NULL))
  }
  if (length(kept) < ncol(g)) g <- g[, kept, drop = FALSE]
  flipped <- if (coding$minor_allele) frequency[kept] > 0.5 else logical(length(kept))
  if (any(flipped)) g[, flipped] <- 2 - g[, flipped]
  imputed <- impute_missing(g, coding$missing)
  list(genotypes = imputed$genotypes, kept = kept,
       info = c(list(n_dropped = length(observed) - sum(out) - length(kept),
                     n_flipped = sum(flipped), mac = sum(mac[kept]),
                     n_carriers = sum(rowSums(g >= 0.5, na.rm = TRUE) > 0),
                     n_imputed = imputed$n_imputed),
                conditioned))
}

#' Which columns of `g` are conditioning variants (by name) that the set
#' drops under `coding`; a set left with none is a "tovl_empty_set"
#' condition.
#' @noRd
conditioned_out <- function(g, coding) {
  names <- colnames(g)
  out <- if (is.null(names)) logical(ncol(g)) else names %in% coding$conditioned
  if (all(out)) {
    message <- sprintf("all of its %d variant(s) are conditioned on", ncol(g))
    stop(errorCondition(message, class = c("tovl_empty_set", "tovl_error"), call = NULL))
  }
  out
}

#' Stops, naming the variant, when a genotype lies outside [0, 2].
#' @noRd
check_genotype_range <- function(g) {
  if (all(g >= 0 & g <= 2, na.rm = TRUE)) return(invisible())
  bad <- which(!is.na(g) & (g < 0 | g > 2), arr.ind = TRUE)
  if (nrow(bad) == 0L) return(invisible())
  j <- bad[1L, 2L]
  variant <- if (is.null(colnames(g))) paste("in column", j) else sprintf("'%s'", colnames(g)[j])
  stop_arg("variant ", variant, " has the genotype ", g[bad[1L, 1L], j],
           ", outside [0, 2]: genotypes are allele counts or dosages ",
           "(give genotypes = FALSE for features that are not)")
}

#' Missing genotypes of `g` replaced by the mean of the variant's observed
#' calls (`missing = "mean"`) or refused (`"error"`); returns the matrix and
#' the number of calls imputed.
#' @noRd
impute_missing <- function(g, missing) {
  absent <- is.na(g)
  n_imputed <- sum(absent)
  if (n_imputed == 0L) return(list(genotypes = g, n_imputed = 0L))
  if (missing == "error") {
    stop_arg(n_imputed, " missing genotype(s) (missing = \"error\"; ",
             "missing = \"mean\" imputes them)")
  }
  observed <- colSums(!absent)
  if (any(observed == 0L)) {
    j <- which(observed == 0L)[1L]
    stop_arg("variant ", if (is.null(colnames(g))) paste(j, "of the set") else colnames(g)[j],
             " has no observed genotype")
  }
  means <- colSums(g, na.rm = TRUE) / observed
  at <- which(absent)
  g[at] <- means[(at - 1L) %/% nrow(g) + 1L]
  list(genotypes = g, n_imputed = n_imputed)
}

#' The Beta(shape1, shape2) density at the minor allele frequency of each
#' column of the imputed genotypes `g`; a monomorphic variant, whose score
#' carries nothing, weighs 0 rather than the density's value at 0.
#' @noRd
beta_weights <- function(g, shapes) {
  frequency <- colMeans(g) / 2
  minor <- pmin(frequency, 1 - frequency)
  ifelse(minor > 0, stats::dbeta(minor, shapes[1L], shapes[2L]), 0)
}
