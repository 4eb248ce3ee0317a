# A genotype source on disk: a VCF file, read through Bioconductor's
# VariantAnnotation. The samples and the fixed fields of every record are
# read when it is opened, and the records become biallelic variants
# (multi-allelic ones split, reference-only, symbolic and filtered ones
# skipped); genotypes are read only for the variants of the sets at hand,
# in a few spans of records through the tabix index where there is one.

#' Open a VCF file as a genotype source
#'
#' Describes a VCF file for [adaptive_test()] with `sets`: its samples and
#' the position, ID, alleles, FILTER and the asked INFO fields of each
#' record are read now, the genotypes only when a set is tested (through
#' Bioconductor's VariantAnnotation, which must be installed). A bgzipped
#' file with a tabix index (`.tbi` beside it, as made by `bgzip` and
#' `tabix -p vcf`, or `Rsamtools::bgzip()` and `Rsamtools::indexTabix()`) is
#' read only around the variants of the sets at hand, in as few spans of
#' records as they allow; any other file is read whole each time, which
#' suits small files only.
#'
#' @section Coding: With `field = "GT"`, a genotype is the number of copies
#'   of the variant's ALT allele in the call (0, 1 or 2; 0 or 1 for a
#'   haploid call), phased or not; a call with a missing allele (`./.`,
#'   `./1`, `.`) is `NA`. With `field = "DS"`, it is the dosage of the FORMAT
#'   field DS (of the variant's ALT allele), `NA` where missing. As with
#'   [plink_genotypes()], [adaptive_test()] then counts the minor allele of
#'   the analysed subjects unless told to keep this coding.
#' @section Records and variants: A record with several ALT alleles is
#'   split into one biallelic variant per ALT allele (`multiallelic =
#'   "split"`, where a call's other ALT alleles count as REF, as `bcftools
#'   norm -m -` splits them), or skipped (`"skip"`). ALT alleles that are no
#'   sequence (ALT ".", symbolic alleles such as `<DEL>` or `<*>`, the
#'   spanning deletion `*` and breakends) are skipped. By default only
#'   records whose FILTER is PASS or "." (no filter applied) are kept;
#'   `filter = NULL` keeps all. What was split or skipped is counted in a
#'   message and in the source's "records" field. A variant is named by its
#'   ID, or "chromosome:position:REF:ALT" where the ID is `.` or is shared by
#'   several variants (a split record, a repeated ID); the names must be
#'   unique. The subjects are the file's samples, whose names must be
#'   unique. The trait (`names(y)`, or the row names or ID column of a
#'   formula's `data`) is matched to them by ID, in any order.
#' @param path Path of the VCF file (plain, or bgzipped with or without an
#'   index). It is kept as an absolute path, so a scan still finds the file
#'   after [setwd()].
#' @param field "GT" for allele counts of the genotype calls, "DS" for
#'   dosages.
#' @param filter The FILTER values of the records kept: by default "PASS"
#'   (with ".", no filter applied); `NULL` keeps every record.
#' @param info `NULL`, or a named list of least values of numeric INFO
#'   fields, such as `list(R2 = 0.3)` for imputed data: a variant is kept
#'   where each is at least its value (per ALT allele for a field of one
#'   value per ALT allele); a missing value fails.
#' @param multiallelic "split" or "skip" the records with several ALT
#'   alleles.
#' @return A "tovl_vcf" genotype source: a list with the path, its index
#'   (`NULL` for none), the field, "subjects" (the sample IDs) and
#'   "variants" (the variant names), with their chromosomes and positions,
#'   and "records", the counts of records read, split and skipped.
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
vcf_genotypes <- function(path, field = c("GT", "DS"), filter = "PASS", info = NULL,
                          multiallelic = c("split", "skip")) {
  if (!requireNamespace("VariantAnnotation", quietly = TRUE)) {
    stop_arg("reading VCF files needs the Bioconductor package VariantAnnotation")
  }
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop_arg("path must be a single path")
  }
  field <- match.arg(field)
  multiallelic <- match.arg(multiallelic)
  if (!is.null(filter) && (!is.character(filter) || length(filter) == 0L || anyNA(filter))) {
    stop_arg("filter must be NULL (keep every record) or the FILTER values kept, such as \"PASS\"")
  }
  info <- check_info_filter(info)
  if (!file.exists(path)) stop_arg("VCF file not found: ", path)
  path <- normalizePath(path, mustWork = TRUE)
  index <- vcf_index(path)
  subjects <- vcf_samples(path)
  # The header is parsed once here, with its warnings; later reads are quiet.
  header <- vcf_call(path, VariantAnnotation::scanVcfHeader(path), quiet = FALSE)
  if (!field %in% rownames(VariantAnnotation::geno(header))) {
    stop_arg("the VCF file ", path, " declares no FORMAT field ", field)
  }
  declared <- rownames(VariantAnnotation::info(header))
  if (!all(names(info) %in% declared)) {
    stop_arg("the VCF file ", path, " declares no INFO field ",
             names(info)[!names(info) %in% declared][1L], " (its INFO fields: ",
             paste(declared, collapse = ", "), ")")
  }
  fixed <- vcf_call(path, VariantAnnotation::scanVcf(
    path, param = VariantAnnotation::ScanVcfParam(info = if (length(info)) names(info) else NA,
                                                  geno = NA)
  ))[[1L]]
  records <- list(chromosome = as.character(GenomicRanges::seqnames(fixed$rowRanges)),
                  position = as.numeric(GenomicRanges::start(fixed$rowRanges)))
  table <- vcf_variant_table(fixed, records, filter, info, multiallelic)
  check_unique(table$name, "variant", path)
  if (sum(table$counts[-1L]) > 0L) message(vcf_counts_note(path, table$counts))
  structure(list(path = path, index = index, field = field, subjects = subjects,
                 variants = table$name, chromosome = records$chromosome[table$record],
                 position = records$position[table$record], counted = table$counted,
                 other = as.character(fixed$REF)[table$record], record = table$record,
                 allele = table$allele, records = table$counts,
                 record_chromosome = records$chromosome, record_position = records$position,
                 record_alleles = lengths(fixed$ALT),
                 stamp = file.info(path)[c("size", "mtime")]),
            class = c("tovl_vcf", "tovl_source"))
}

#' The INFO filter: NULL or a named list of single numbers.
#' @noRd
check_info_filter <- function(info) {
  if (is.null(info)) return(NULL)
  ok <- is.list(info) && length(info) > 0L && !is.null(names(info)) && all(nzchar(names(info))) &&
    all(vapply(info, function(v) is.numeric(v) && length(v) == 1L && !is.na(v), NA))
  if (!ok) stop_arg("info must be NULL or a named list of least values, such as list(R2 = 0.3)")
  info
}

#' The path of the file's tabix index, or NULL when it has none; stops
#' before any reader is called where the file cannot be read through it,
#' or at all: gzip that is not bgzip, an index beside a file that is not
#' bgzipped, an index older than the file.
#' @noRd
vcf_index <- function(path) {
  con <- file(path, "rb")
  head <- readBin(con, "raw", 18L)
  close(con)
  gzip <- length(head) >= 2L && identical(head[1:2], as.raw(c(0x1f, 0x8b)))
  # A bgzip block is gzip with an extra field "BC".
  bgzip <- gzip && length(head) >= 14L && bitwAnd(as.integer(head[4L]), 4L) != 0L &&
    identical(head[13:14], charToRaw("BC"))
  if (gzip && !bgzip) {
    stop_arg("the VCF file ", path, " is compressed with gzip, not bgzip: recompress it with ",
             "`gunzip -c file.vcf.gz | bgzip > new.vcf.gz` (and index it with tabix -p vcf)")
  }
  index <- paste0(path, ".tbi")
  if (!file.exists(index)) return(NULL)
  if (!bgzip) {
    stop_arg("the VCF file ", path, " has an index ", index, " but is not bgzip-compressed: ",
             "compress it with bgzip and index it again with tabix -p vcf, or remove the index")
  }
  if (file.mtime(index) < file.mtime(path)) {
    stop_arg("the index ", index, " is older than the VCF file ", path,
             ": index it again with tabix -p vcf")
  }
  index
}

#' The sample names of the #CHROM line, read before VariantAnnotation
#' parses the header, whose messages for these faults do not name them.
#' @noRd
vcf_samples <- function(path) {
  con <- gzfile(path, "r")
  on.exit(close(con))
  repeat {
    lines <- readLines(con, n = 1000L, warn = FALSE)
    if (length(lines) == 0L) {
      stop_arg("the VCF file ", path, " has no header line #CHROM POS ID ... before its records")
    }
    at <- which(startsWith(lines, "#CHROM"))
    if (length(at) > 0L) break
    if (any(!startsWith(lines, "##"))) {
      stop_arg("the VCF file ", path, " has no header line #CHROM POS ID ... before its records")
    }
  }
  columns <- strsplit(lines[at[1L]], "\t", fixed = TRUE)[[1L]]
  samples <- columns[-seq_len(9L)]
  if (length(samples) == 0L) {
    stop_arg("the VCF file ", path, " has no sample columns: genotypes need a FORMAT column ",
             "and one column per sample after it")
  }
  twice <- samples[duplicated(samples)]
  if (length(twice) > 0L) {
    stop_arg("the VCF file ", path, " names the sample '", twice[1L], "' twice: sample names ",
             "must be unique (rename them, e.g. with bcftools reheader --samples)")
  }
  samples
}

#' The value of `expr`, a read of the VCF file `path`, or an error naming
#' the file. VariantAnnotation's warning of duplicate header keys is shown
#' where the header is first read, not at every read (`quiet`).
#' @noRd
vcf_call <- function(path, expr, quiet = TRUE) {
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (quiet && grepl("duplicate keys in header", conditionMessage(w))) {
      invokeRestart("muffleWarning")
    }
  }), error = function(e) {
    stop_arg("cannot read the VCF file ", path, ": ", conditionMessage(e))
  })
}

#' The biallelic variants of the records in `fixed` (scanVcf's fixed
#' fields): for each, its record, the index of its ALT allele and its name,
#' with the counts of records read, split and skipped.
#' @noRd
vcf_variant_table <- function(fixed, records, filter, info, multiallelic) {
  # A record with ALT "." (read as "") holds no variant.
  alt <- lapply(as.list(fixed$ALT), function(a) a[!a %in% c("", ".")])
  n_alt <- lengths(alt)
  record <- rep(seq_along(alt), n_alt)
  allele <- sequence(n_alt)
  alleles <- as.character(unlist(alt, use.names = FALSE))
  ref <- as.character(fixed$REF)
  # Sequence alleles only: not <DEL>, <*>, the spanning deletion *, breakends.
  sequence_allele <- grepl("^[ACGTNacgtn]+$", alleles)
  kept_record <- is.null(filter) | fixed$FILTER %in% c(filter, ".")
  passes_info <- info_passes(fixed$INFO, info, n_alt)
  multi <- n_alt > 1L
  counts <- c(records = length(alt), reference_only = sum(n_alt == 0L),
              filtered = sum(!kept_record & n_alt > 0L), split = 0L,
              multiallelic_skipped = 0L, symbolic_alleles = 0L, info_filtered = 0L)
  keep <- kept_record[record]
  if (multiallelic == "skip") {
    counts[["multiallelic_skipped"]] <- sum(multi & kept_record)
    keep <- keep & !multi[record]
  }
  counts[["symbolic_alleles"]] <- sum(keep & !sequence_allele)
  keep <- keep & sequence_allele
  counts[["info_filtered"]] <- sum(keep & !passes_info)
  keep <- keep & passes_info
  counts[["split"]] <- sum(tabulate(record[keep], length(alt)) > 1L)
  record <- record[keep]
  allele <- allele[keep]
  ids <- names(fixed$rowRanges)[record]
  # VariantAnnotation names a record without ID "chromosome:position_REF/ALT".
  unnamed <- startsWith(ids, paste0(records$chromosome[record], ":", records$position[record],
                                    "_"))
  shared <- ids %in% ids[duplicated(ids)]
  name <- ifelse(unnamed | shared,
                 paste(records$chromosome[record], records$position[record], ref[record],
                       alleles[keep], sep = ":"),
                 ids)
  list(record = record, allele = allele, name = name, counted = alleles[keep], counts = counts)
}

#' Whether each ALT allele (records in order, `n_alt` each) passes the INFO
#' filter `info`: each field at least its value, per allele for a field of
#' one value per allele.
#' @noRd
info_passes <- function(fields, info, n_alt) {
  passes <- rep(TRUE, sum(n_alt))
  for (key in names(info)) {
    values <- fields[[key]]
    per_allele <- if (is.list(values) || methods::is(values, "List")) {
      v <- as.list(values)
      unlist(Map(function(x, k) {
        x <- suppressWarnings(as.numeric(x))
        if (length(x) == k) x else rep(if (length(x)) x[1L] else NA_real_, k)
      }, v, n_alt), use.names = FALSE)
    } else {
      rep(suppressWarnings(as.numeric(values)), n_alt)
    }
    passes <- passes & !is.na(per_allele) & per_allele >= info[[key]]
  }
  passes
}

#' The message of what opening a VCF file split and skipped.
#' @noRd
vcf_counts_note <- function(path, counts) {
  said <- c(split = "multi-allelic record(s) split into biallelic variants",
            multiallelic_skipped = "multi-allelic record(s) skipped",
            reference_only = "record(s) with ALT \".\" skipped",
            symbolic_alleles = "symbolic ALT allele(s) skipped",
            filtered = "record(s) whose FILTER is not kept skipped",
            info_filtered = "variant(s) below the INFO filter skipped")
  shown <- names(said)[counts[names(said)] > 0L]
  sprintf("VCF file %s: of %d records, %s", path, counts[["records"]],
          paste(counts[shown], said[shown], collapse = "; "))
}

#' @rdname vcf_genotypes
#' @param x A "tovl_vcf" object.
#' @param ... Ignored.
#' @export
print.tovl_vcf <- function(x, ...) {
  cat(sprintf("VCF file %s (%s, %s): %d subjects, %d variants\n", x$path, x$field,
              if (is.null(x$index)) "not indexed" else "indexed", length(x$subjects),
              length(x$variants)))
  if (sum(x$records[-1L]) > 0L) cat(vcf_counts_note(x$path, x$records), "\n", sep = "")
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
#' of a few spans of records through the index, or of the whole file.
#' @export
#' @noRd
source_read.tovl_vcf <- function(source, variants, subjects) {
  source_verify(source)
  samples <- source$subjects[subjects]
  if (length(variants) == 0L) {
    return(matrix(0, length(samples), 0L, dimnames = list(samples, character())))
  }
  wanted <- sort(unique(source$record[variants]))
  spans <- if (!is.null(source$index)) record_spans(source, wanted)
  param <- if (is.null(spans)) {
    VariantAnnotation::ScanVcfParam(info = NA, geno = source$field, samples = unique(samples))
  } else {
    which <- GenomicRanges::GRanges(spans$chromosome,
                                    IRanges::IRanges(spans$from, spans$to,
                                                     names = seq_len(nrow(spans))))
    VariantAnnotation::ScanVcfParam(info = NA, geno = source$field, samples = unique(samples),
                                    which = which)
  }
  file <- if (is.null(source$index)) {
    source$path
  } else {
    Rsamtools::TabixFile(source$path, source$index)
  }
  # The genome is left unnamed: the header need not list the contigs.
  read <- vcf_call(source$path, VariantAnnotation::readVcf(file, genome = NA_character_,
                                                           param = param))
  rows <- record_rows(source, read, spans, wanted)
  values <- VariantAnnotation::geno(read)[[source$field]][rows, , drop = FALSE]
  at <- match(source$record[variants], wanted)
  allele <- source$allele[variants]
  g <- if (source$field == "GT") {
    allele_copies(values, at, allele, source, variants)
  } else {
    dosages(values, at, allele)
  }
  g <- t(g)
  dimnames(g) <- list(colnames(values), source$variants[variants])
  g[samples, , drop = FALSE]
}

#' The spans of records (chromosome, from, to positions) to read for the
#' sorted records `wanted`: neighbours in the file with at most 64 other
#' records between them are read in one span.
#' @noRd
record_spans <- function(source, wanted) {
  chromosome <- source$record_chromosome[wanted]
  breaks <- c(TRUE, diff(wanted) > 65L | chromosome[-1L] != chromosome[-length(chromosome)])
  span <- cumsum(breaks)
  position <- source$record_position[wanted]
  data.frame(chromosome = chromosome[breaks], from = position[breaks],
             to = as.numeric(tapply(position, span, max)), stringsAsFactors = FALSE)
}

#' The rows of `read` (a readVcf result of `spans`, or of the whole file)
#' holding the records `wanted`; stops when the file read does not hold the
#' records it held when it was opened.
#' @noRd
record_rows <- function(source, read, spans, wanted) {
  ranges <- SummarizedExperiment::rowRanges(read)
  start <- GenomicRanges::start(ranges)
  if (is.null(spans)) {
    expected <- seq_along(source$record_position)
    rows <- seq_along(start)
    got <- start
  } else {
    chromosome <- as.character(GenomicRanges::seqnames(ranges))
    span <- as.integer(as.character(ranges$paramRangeID))
    # A span also returns the records that start before it and overlap it.
    inside <- start >= spans$from[span] & chromosome == spans$chromosome[span]
    rows <- which(inside)
    got <- start[rows]
    expected <- unlist(lapply(seq_len(nrow(spans)), function(s) {
      which(source$record_chromosome == spans$chromosome[s] &
              source$record_position >= spans$from[s] & source$record_position <= spans$to[s])
    }))
  }
  if (length(got) != length(expected) || any(got != source$record_position[expected])) {
    stop_arg("the VCF file ", source$path, " does not read as the records it held when ",
             "vcf_genotypes() opened it", if (!is.null(source$index)) {
               paste0(" (its index ", source$index, " may be stale: index it again with ",
                      "tabix -p vcf)")
             }, "; then open it again")
  }
  rows[match(wanted, expected)]
}

#' Copies of each variant's ALT allele `allele` in the GT calls `calls`
#' (records x samples; the variant's record at row `at`), samples x
#' variants: each distinct call decoded once.
#' @noRd
allele_copies <- function(calls, at, allele, source, variants) {
  if (anyNA(calls)) {
    where <- which(is.na(calls[at, , drop = FALSE]), arr.ind = TRUE)[1L, ]
    stop_arg("the VCF file ", source$path, " has no GT call at variant '",
             source$variants[variants[where[1L]]], "' for sample '",
             colnames(calls)[where[2L]], "': its records must carry the FORMAT field GT ",
             "for every sample (or open it with field = \"DS\")")
  }
  distinct <- unique(as.vector(calls))
  decoded <- lapply(strsplit(distinct, "[/|]"), function(a) {
    if (length(a) == 0L || any(a == ".")) return(NA_integer_)
    if (length(a) > 2L || !all(grepl("^[0-9]+$", a))) return(NULL)
    as.integer(a)
  })
  # A call must name alleles its record has.
  top <- vapply(decoded, function(a) if (is.null(a)) Inf else max(0L, a, na.rm = TRUE), 0)
  codes <- matrix(match(calls, distinct), nrow(calls))
  alleles <- source$record_alleles[source$record[variants]]
  bad <- which(matrix(top[codes[at, , drop = FALSE]], length(at)) > alleles, arr.ind = TRUE)
  if (length(bad) > 0L) {
    call <- calls[at[bad[1L, 1L]], bad[1L, 2L]]
    stop_arg("the VCF file ", source$path, " has the call '", call, "' at variant '",
             source$variants[variants[bad[1L, 1L]]], "': a call must have one or two ",
             "alleles, each . or 0 to ", alleles[bad[1L, 1L]], " (REF and the record's ALT ",
             "alleles)")
  }
  # Copies of ALT allele k of each distinct call, for each k wanted.
  ks <- sort(unique(allele))
  copies <- vapply(ks, function(k) vapply(decoded, function(a) as.numeric(sum(a == k)), 0),
                   numeric(length(distinct)))
  copies <- matrix(copies, length(distinct))
  matrix(copies[cbind(as.vector(t(codes[at, , drop = FALSE])),
                      rep(match(allele, ks), each = ncol(calls)))],
         nrow = length(at), byrow = TRUE)
}

#' Dosages of each variant's ALT allele `allele` (its record at row `at`
#' of `values`, records x samples), variants x samples: VariantAnnotation
#' gives a field of one value per ALT allele as a matrix of lists where a
#' record has several.
#' @noRd
dosages <- function(values, at, allele) {
  picked <- values[at, , drop = FALSE]
  if (!is.list(picked)) return(matrix(as.numeric(picked), nrow(picked), ncol(picked)))
  k <- rep(allele, ncol(picked))
  matrix(mapply(function(v, k) if (length(v) >= k) as.numeric(v[[k]]) else NA_real_,
                picked, k), nrow(picked), ncol(picked))
}
