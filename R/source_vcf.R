# A genotype source on disk: a VCF file, read through Bioconductor's
# VariantAnnotation. The samples and the fixed fields of every record are
# read when it is opened; genotypes only for the variants of the sets at
# hand, through the tabix index where there is one.

#' Open a VCF file as a genotype source
#'
#' Describes a VCF file for [adaptive_test()] with `sets`: its samples and
#' the position, ID and alleles of each record are read now, the genotypes
#' only when a set is tested (through Bioconductor's VariantAnnotation,
#' which must be installed). A bgzipped file with a tabix index (`.tbi`
#' beside it, as made by `Rsamtools::bgzip()` and `Rsamtools::indexTabix()`)
#' is read only at the positions of the sets at hand; any other file is read
#' whole each time, which suits small files only.
#'
#' @section Coding: With `field = "GT"`, a genotype is the number of copies
#'   of the ALT allele in the call (0, 1 or 2; 0 or 1 for a haploid call),
#'   phased or not; a call with a missing allele (`./.`, `./1`, `.`) is
#'   `NA`. With `field = "DS"`, it is the dosage of the FORMAT field DS, `NA`
#'   where missing. Sites with more than one ALT allele are refused when the
#'   file is opened: split them into biallelic records first. As with
#'   [plink_genotypes()], [adaptive_test()] then counts the minor allele of
#'   the analysed subjects unless told to keep this coding.
#' @section Variants and subjects: A variant is named by its ID, or
#'   "chromosome:position:REF:ALT" where the ID is `.`; the names must be
#'   unique. The subjects are the file's samples. The trait (`names(y)`, or
#'   the row names or ID column of a formula's `data`) is matched to them by
#'   ID, in any order.
#' @param path Path of the VCF file (plain or bgzipped). It is kept as an
#'   absolute path, so a scan still finds the file after [setwd()].
#' @param field "GT" for allele counts of the genotype calls, "DS" for
#'   dosages.
#' @return A "tovl_vcf" genotype source: a list with the path, its index
#'   (`NULL` for none), the field, "subjects" (the sample IDs) and
#'   "variants" (the variant names), with their chromosomes and positions.
#' @seealso [adaptive_test()], whose `sets` name or number the variants;
#'   [genotype_sources].
#' @export
#' @examples
#' if (requireNamespace("VariantAnnotation", quietly = TRUE)) {
#'   path <- system.file("extdata", "tovl_example.vcf.gz", package = "Tovl")
#'   geno <- vcf_genotypes(path)
#'   print(geno)
#'   head(source_variants(geno))
#' }
vcf_genotypes <- function(path, field = c("GT", "DS")) {
  if (!requireNamespace("VariantAnnotation", quietly = TRUE)) {
    stop_arg("reading VCF files needs the Bioconductor package VariantAnnotation")
  }
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop_arg("path must be a single path")
  }
  field <- match.arg(field)
  if (!file.exists(path)) stop_arg("VCF file not found: ", path)
  path <- normalizePath(path, mustWork = TRUE)
  index <- paste0(path, ".tbi")
  header <- vcf_call(path, VariantAnnotation::scanVcfHeader(path))
  if (!field %in% rownames(VariantAnnotation::geno(header))) {
    stop_arg("the VCF file ", path, " declares no FORMAT field ", field)
  }
  subjects <- VariantAnnotation::samples(header)
  check_unique(subjects, "sample", path)
  fixed <- vcf_call(path, VariantAnnotation::scanVcf(
    path, param = VariantAnnotation::ScanVcfParam(info = NA, geno = NA)
  ))[[1L]]
  keys <- names(fixed$rowRanges)
  chromosome <- as.character(GenomicRanges::seqnames(fixed$rowRanges))
  position <- GenomicRanges::start(fixed$rowRanges)
  multi <- which(lengths(fixed$ALT) > 1L)
  if (length(multi) > 0L) {
    stop_arg("the VCF file ", path, " has a site with ", length(fixed$ALT[[multi[1L]]]),
             " ALT alleles at ", chromosome[multi[1L]], ":", position[multi[1L]],
             ": split multi-allelic sites into biallelic records first")
  }
  ref <- as.character(fixed$REF)
  alt <- vapply(fixed$ALT, function(a) if (length(a)) as.character(a) else "", "")
  variants <- vcf_variant_names(keys, chromosome, position, ref, alt)
  check_unique(variants, "variant", path)
  info <- file.info(path)[c("size", "mtime")]
  structure(list(path = path, index = if (file.exists(index)) index, field = field,
                 subjects = subjects, variants = variants, chromosome = chromosome,
                 position = as.numeric(position), counted = alt, other = ref, keys = keys,
                 stamp = info),
            class = c("tovl_vcf", "tovl_source"))
}

#' The value of `expr`, a read of the VCF file `path`, or an error naming
#' the file.
#' @noRd
vcf_call <- function(path, expr) {
  tryCatch(expr, error = function(e) {
    stop_arg("cannot read the VCF file ", path, ": ", conditionMessage(e))
  })
}

#' Variant names: the ID, or chromosome:position:REF:ALT where it is ".".
#' VariantAnnotation names such a record "chromosome:position_REF/ALT",
#' which is how it is told apart here.
#' @noRd
vcf_variant_names <- function(keys, chromosome, position, ref, alt) {
  alt[alt == ""] <- "."
  unnamed <- keys == paste0(chromosome, ":", position, "_", ref, "/", alt)
  keys[unnamed] <- paste(chromosome, position, ref, alt, sep = ":")[unnamed]
  keys
}

#' @rdname vcf_genotypes
#' @param x A "tovl_vcf" object.
#' @param ... Ignored.
#' @export
print.tovl_vcf <- function(x, ...) {
  cat(sprintf("VCF file %s (%s, %s): %d subjects, %d variants\n", x$path, x$field,
              if (is.null(x$index)) "not indexed" else "indexed", length(x$subjects),
              length(x$variants)))
  invisible(x)
}

#' @export
#' @noRd
source_label.tovl_vcf <- function(source) source$path

#' @export
#' @noRd
source_subjects.tovl_vcf <- function(source) source$subjects

#' @export
#' @noRd
source_variants.tovl_vcf <- function(source) {
  data.frame(variant = source$variants, chromosome = source$chromosome,
             position = source$position, counted = source$counted, other = source$other,
             stringsAsFactors = FALSE)
}

#' The file must be the one opened: its variant list was read then.
#' @export
#' @noRd
source_verify.tovl_vcf <- function(source) {
  now <- file.info(source$path)[c("size", "mtime")]
  if (!identical(now, source$stamp)) {
    stop_arg("the VCF file ", source$path, " changed since vcf_genotypes() opened it: ",
             "open it again")
  }
  invisible(source)
}

#' The variants at `variants` for the subjects at `subjects`, in one read:
#' of the wanted positions through the index, or of the whole file.
#' @export
#' @noRd
source_read.tovl_vcf <- function(source, variants, subjects) {
  wanted <- sort(unique(variants))
  samples <- source$subjects[subjects]
  param <- if (is.null(source$index)) {
    VariantAnnotation::ScanVcfParam(info = NA, geno = source$field, samples = unique(samples))
  } else {
    at <- GenomicRanges::GRanges(source$chromosome[wanted],
                                 IRanges::IRanges(source$position[wanted], width = 1L))
    VariantAnnotation::ScanVcfParam(info = NA, geno = source$field, samples = unique(samples),
                                    which = GenomicRanges::reduce(at))
  }
  file <- if (is.null(source$index)) {
    source$path
  } else {
    Rsamtools::TabixFile(source$path, source$index)
  }
  # The genome is left unnamed: the header need not list the contigs.
  records <- vcf_call(source$path, VariantAnnotation::readVcf(file, genome = NA_character_,
                                                              param = param))
  # A region also returns the records that start before it and overlap it.
  rows <- match(source$keys[variants], rownames(records))
  if (anyNA(rows)) {
    stop_arg("the VCF file ", source$path, " no longer holds the variant '",
             source$variants[variants[is.na(rows)][1L]], "': open it again")
  }
  values <- t(VariantAnnotation::geno(records)[[source$field]][rows, samples, drop = FALSE])
  g <- if (source$field == "GT") allele_copies(values, source, variants) else dosages(values)
  dimnames(g) <- list(samples, source$variants[variants])
  g
}

#' Copies of the ALT allele in GT calls (a character matrix, subjects x
#' `variants`): each distinct call decoded once.
#' @noRd
allele_copies <- function(calls, source, variants) {
  distinct <- unique(as.vector(calls))
  copies <- vapply(strsplit(distinct, "[/|]"), function(alleles) {
    if (length(alleles) == 0L || anyNA(alleles) || any(alleles == ".")) return(NA_real_)
    if (length(alleles) > 2L || !all(alleles %in% c("0", "1"))) return(NaN)
    sum(alleles == "1")
  }, 0)
  bad <- which(is.nan(copies))
  if (length(bad) > 0L) {
    where <- which(calls == distinct[bad[1L]], arr.ind = TRUE)[1L, ]
    stop_arg("the VCF file ", source$path, " has the call '", distinct[bad[1L]],
             "' at variant '", source$variants[variants[where[2L]]],
             "': a call must have one or two alleles, each 0, 1 or .")
  }
  matrix(copies[match(calls, distinct)], nrow(calls), ncol(calls))
}

#' Dosages as a numeric matrix: VariantAnnotation gives a field of one
#' value per ALT allele as a matrix of lists.
#' @noRd
dosages <- function(values) {
  if (!is.list(values)) return(matrix(as.numeric(values), nrow(values), ncol(values)))
  matrix(vapply(values, function(v) if (length(v)) as.numeric(v[[1L]]) else NA_real_, 0),
         nrow(values), ncol(values))
}
