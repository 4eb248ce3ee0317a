# What a set's genotypes go through before they are tested: the range
# check, the per-variant filters (call rate, minor allele frequency and
# count), the minor-allele coding, the imputation of missing calls and the
# Beta weights of the minor allele frequency. Features that are not
# genotypes are only imputed. The user's side of it: the option objects
# variant_filters() and genotype_coding().

#' Variant filters of the individual-data tests
#'
#' The variants a set keeps, decided among the analysed subjects: those
#' whose minor allele frequency lies in `maf`, with at least `mac` copies
#' of the minor allele (of observed calls) and a call in at least a share
#' `call_rate` of the subjects. By default only variants without a minor
#' allele or without an observed call are dropped. A set the filters leave
#' empty is a row of a scan saying so, not a failure of the scan. The
#' filters apply to genotypes only (see [genotype_coding()]).
#'
#' @param maf The range of minor allele frequencies kept, within \[0, 0.5\].
#' @param mac The least minor allele count kept (of observed calls).
#' @param call_rate The least share of subjects with an observed call.
#' @param x A "tovl_filters" object.
#' @param ... Ignored.
#' @return A "tovl_filters" object, for the `filters` argument of
#'   [adaptive_test()].
#' @seealso [genotype_coding()], [adaptive_test()]
#' @export
#' @examples
#' variant_filters(maf = c(0, 0.01), mac = 3)
variant_filters <- function(maf = c(0, 0.5), mac = 1, call_rate = 0) {
  check_filters(maf, mac, call_rate)
  structure(list(maf = maf, mac = mac, call_rate = call_rate), class = "tovl_filters")
}

#' @rdname variant_filters
#' @export
print.tovl_filters <- function(x, ...) {
  cat(sprintf("Variant filters: minor allele frequency in [%g, %g], minor allele count >= %g, %s\n",
              x$maf[1L], x$maf[2L], x$mac, sprintf("call rate >= %g", x$call_rate)))
  invisible(x)
}

#' How the features of the individual-data tests are coded
#'
#' Features whose values all lie in \[0, 2\] (and every genotype source
#' with `sets`) are taken as genotypes (`genotypes = NA`): allele counts or
#' dosages, filtered by [variant_filters()], counted in copies of the
#' minor allele among the analysed subjects (a column with mean above 1
#' becomes 2 - g) unless `minor_allele = FALSE`, and weighted by
#' frequency. A genotype outside \[0, 2\] is an error naming the variant.
#' `genotypes = FALSE` takes the features as they are (no coding, filters
#' or frequency weights). A missing value becomes the mean of the
#' feature's observed values (`missing = "mean"`) or is an error.
#'
#' @param genotypes `NA` (genotypes when every value lies in \[0, 2\], and
#'   always with `sets`), `TRUE` or `FALSE` (features of another kind).
#' @param minor_allele If `TRUE`, genotypes are counted in copies of each
#'   variant's minor allele in the analysed subjects.
#' @param missing What a missing genotype becomes: `"mean"` (the mean of
#'   the variant's observed calls) or `"error"`.
#' @param x A "tovl_genotype_coding" object.
#' @param ... Ignored.
#' @return A "tovl_genotype_coding" object, for the `coding` argument of
#'   [adaptive_test()].
#' @seealso [variant_filters()], [adaptive_test()]
#' @export
#' @examples
#' genotype_coding(minor_allele = FALSE, missing = "error")
genotype_coding <- function(genotypes = NA, minor_allele = TRUE, missing = c("mean", "error")) {
  if (!is.logical(genotypes) || length(genotypes) != 1L) {
    stop_arg("genotypes must be NA (decide from the values), TRUE or FALSE")
  }
  structure(list(genotypes = genotypes, minor_allele = check_flag(minor_allele),
                 missing = match.arg(missing)),
            class = "tovl_genotype_coding")
}

#' @rdname genotype_coding
#' @export
print.tovl_genotype_coding <- function(x, ...) {
  kind <- if (is.na(x$genotypes)) "genotypes when every value lies in [0, 2]" else
    if (x$genotypes) "genotypes" else "features other than genotypes"
  cat("Genotype coding: ", kind, if (!isFALSE(x$genotypes)) {
    if (x$minor_allele) ", counted in minor alleles" else ", counted as given"
  }, ", missing values: ", x$missing, "\n", sep = "")
  invisible(x)
}

#' The `filters` and `coding` of a test, checked, with the arguments they
#' replace (`old`, named, NULL where not given) folded in: each of them
#' still works, with a message naming its new home.
#' @noRd
coding_options <- function(filters, coding, old = list()) {
  if (!inherits(filters, "tovl_filters")) stop_arg("filters must be a variant_filters() setting")
  if (!inherits(coding, "tovl_genotype_coding")) {
    stop_arg("coding must be a genotype_coding() setting")
  }
  old <- Filter(Negate(is.null), old)
  for (name in names(old)) {
    home <- if (name %in% c("maf", "mac", "call_rate")) "filters = variant_filters" else
      "coding = genotype_coding"
    message(sprintf("%s = is kept for this release only: give %s(%s = ...)", name, home, name))
    if (name %in% names(filters)) filters[[name]] <- old[[name]] else coding[[name]] <- old[[name]]
  }
  if ("missing" %in% names(old)) coding$missing <- match.arg(old$missing, c("mean", "error"))
  list(filters = variant_filters(filters$maf, filters$mac, filters$call_rate),
       coding = genotype_coding(coding$genotypes, coding$minor_allele, coding$missing))
}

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

#' Whether features read as genotypes: every value observed lies in
#' [0, 2]. Allele counts (whole numbers 0, 1, 2) with a few values, under
#' 1% of them, outside that range are genotypes with bad values, not
#' features of another kind: an error naming the first, as a scan gives.
#' @noRd
looks_like_genotypes <- function(g) {
  observed <- !is.na(g)
  inside <- observed & g >= 0 & g <= 2
  if (!any(observed)) return(FALSE)
  if (all(inside[observed])) return(TRUE)
  counts <- all(g[inside] %in% c(0, 1, 2))
  if (counts && sum(observed & !inside) < 0.01 * sum(observed)) {
    stop_genotype_range(g, which(observed & !inside)[1L])
  }
  FALSE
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
  prepared <- prepared_columns(g, out, coding)
  info <- if (coding$genotypes) {
    list(n_dropped = ncol(g) - sum(out) - length(prepared$kept), n_flipped = prepared$n_flipped,
         mac = prepared$mac, n_carriers = prepared$n_carriers)
  } else {
    list(n_dropped = 0L, n_flipped = 0L, mac = NA_real_, n_carriers = NA_integer_)
  }
  list(genotypes = prepared$genotypes, kept = prepared$kept,
       info = c(info, list(n_imputed = prepared$n_imputed), conditioned))
}

#' The columns of `g` that are not `out`, prepared by `coding` in compiled
#' code, one pass per column: for genotypes the range check (every value
#' lies in [0, 2]), the filters on the observed calls (call rate, minor
#' allele frequency and count), the minor-allele flip, the carriers and
#' minor allele count; for all the mean imputation of missing values (or
#' their refusal). Returns the list of `Tovl_prepare_genotypes`; its
#' failures are the errors they stand for.
#' @noRd
prepared_columns <- function(g, out, coding) {
  if (!is.double(g)) storage.mode(g) <- "double"
  prepared <- .Call("Tovl_prepare_genotypes", g, out, coding$genotypes,
                    as.double(c(coding$call_rate, coding$maf, coding$mac)), coding$minor_allele,
                    coding$missing == "mean", PACKAGE = "Tovl")
  switch(prepared$failure,
    range = stop_genotype_range(g, prepared$at),
    empty = {
      message <- sprintf("none of its %d variant(s) passes the filters (maf, mac, call_rate)",
                         ncol(g))
      stop(errorCondition(message, class = c("tovl_empty_set", "tovl_error"), call = NULL))
    },
    missing = stop_arg(prepared$n_imputed, " missing genotype(s) (missing = \"error\"; ",
                       "missing = \"mean\" imputes them)"),
    unobserved = {
      j <- prepared$at
      stop_arg("variant ", if (is.null(colnames(g))) paste(j, "of the set") else
        colnames(g)[!out][j], " has no observed genotype")
    })
  prepared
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
  stop_genotype_range(g, which(!is.na(g) & (g < 0 | g > 2))[1L])
}

#' Stops, naming the variant, for the genotype at position `at` of `g`,
#' which lies outside [0, 2].
#' @noRd
stop_genotype_range <- function(g, at) {
  j <- (at - 1) %/% nrow(g) + 1
  i <- (at - 1) %% nrow(g) + 1
  variant <- if (is.null(colnames(g))) paste("in column", j) else sprintf("'%s'", colnames(g)[j])
  subject <- if (is.null(rownames(g))) paste("in row", i) else sprintf("'%s'", rownames(g)[i])
  stop_arg("variant ", variant, " has the genotype ", g[at], " for subject ", subject,
           ", outside [0, 2]: genotypes are allele counts or dosages (correct the value, or ",
           "give coding = genotype_coding(genotypes = FALSE) for features that are not)")
}

#' Missing values of `g` replaced by the mean of the column's observed
#' values (`missing = "mean"`) or refused (`"error"`).
#' @noRd
impute_missing <- function(g, missing) {
  features <- new_coding(FALSE, FALSE, c(0, 0.5), 0, 0, missing)
  prepared_columns(g, logical(ncol(g)), features)$genotypes
}

#' The Beta(shape1, shape2) density at the minor allele frequency of each
#' column of the imputed genotypes `g` (a double matrix); a monomorphic
#' variant, whose score carries nothing, weighs 0 rather than the density's
#' value at 0.
#' @noRd
beta_weights <- function(g, shapes) {
  stats::setNames(.Call("Tovl_beta_weights", g, as.double(shapes), PACKAGE = "Tovl"),
                  colnames(g))
}
