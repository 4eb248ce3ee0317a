# A genotype source on disk: a PLINK binary fileset (.bed, .bim, .fam),
# read a block of variants at a time.

#' Open a PLINK binary fileset as a genotype source
#'
#' Describes the fileset `prefix.bed`, `prefix.bim`, `prefix.fam` for
#' [adaptive_test()] with `sets`: the variant and subject lists are read now,
#' the genotypes only when a set is tested, and then only the variants of
#' the sets at hand, so a genome never has to be in memory at once.
#'
#' @section Coding: A genotype as read is the number of copies (0, 1 or 2)
#'   of the variant's first allele, the fifth column of the .bim file; a
#'   missing call is `NA`. [adaptive_test()] then counts the minor allele of
#'   the analysed subjects unless told to keep this coding.
#' @section Subjects: The subjects are those of the .fam file, identified by
#'   its second column (the individual ID), which must be unique. The trait
#'   (`names(y)`, or the row names or ID column of a formula's `data`) is
#'   matched to them by ID, in any order.
#' @param prefix Path of the fileset: its prefix, or the path of any of its
#'   three files. It is kept as an absolute path, so a scan still finds the
#'   files after [setwd()].
#' @return A "tovl_plink" genotype source: a list with the file paths,
#'   "subjects" (the IDs) and "variants" (the .bim variant names).
#' @seealso [adaptive_test()], whose `sets` name or number the variants;
#'   [genotype_sources].
#' @export
#' @examples
#' prefix <- file.path(system.file("extdata", package = "Tovl"), "tovl_example")
#' geno <- plink_genotypes(prefix)
#' geno
plink_genotypes <- function(prefix) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix)) {
    stop_arg("prefix must be a single path")
  }
  prefix <- sub("\\.(bed|bim|fam)$", "", prefix)
  paths <- stats::setNames(paste0(prefix, c(".bed", ".bim", ".fam")), c("bed", "bim", "fam"))
  absent <- paths[!file.exists(paths)]
  if (length(absent) > 0L) stop_arg("PLINK file(s) not found: ", paste(absent, collapse = ", "))
  paths[] <- normalizePath(paths, mustWork = TRUE)
  check_plink_files(paths)
  bim <- read_plink_list(paths[["bim"]])
  fam <- read_plink_list(paths[["fam"]])
  check_fam_header(fam, paths[["fam"]])
  check_unique(bim[[2L]], "variant name", paths[["bim"]])
  check_unique(fam[[2L]], "individual ID", paths[["fam"]])
  position <- bim_positions(bim, paths[["bim"]])
  check_bed(paths, nrow(bim), nrow(fam))
  structure(list(bed = paths[["bed"]], bim = paths[["bim"]], fam = paths[["fam"]],
                 subjects = fam[[2L]], variants = bim[[2L]], chromosome = bim[[1L]],
                 position = position, counted = bim[[5L]], other = bim[[6L]],
                 stamp = file_stamp(paths)),
            class = c("tovl_plink", "tovl_source"))
}

#' Stops unless every file of the fileset is a readable regular file, told
#' apart without opening it: a directory says so, and a pipe or a device has
#' no size (where an empty file is no fileset either).
#' @noRd
check_plink_files <- function(paths) {
  info <- file.info(paths, extra_cols = FALSE)
  for (k in seq_along(paths)) {
    if (isTRUE(info$isdir[k])) stop_arg("PLINK file ", paths[k], " is a directory")
    if (!isTRUE(info$size[k] > 0)) {
      stop_arg("PLINK file ", paths[k], " is empty or not a regular file (a pipe or a device)")
    }
  }
  unreadable <- paths[file.access(paths, 4L) != 0L]
  if (length(unreadable) > 0L) stop_arg("PLINK file ", unreadable[1L], " cannot be read")
}

#' The six columns of a .bim or .fam file, as text.
#' @noRd
read_plink_list <- function(path) {
  table <- tryCatch(
    utils::read.table(path, colClasses = "character", comment.char = ""),
    error = function(e) stop_arg("cannot read PLINK file ", path, ": ", conditionMessage(e)))
  if (ncol(table) != 6L) stop_arg("PLINK file ", path, " must have 6 columns, not ", ncol(table))
  table
}

#' Stops when the .fam begins with a header line, which PLINK files have
#' not: it would be read as a subject.
#' @noRd
check_fam_header <- function(fam, path) {
  first <- toupper(unlist(fam[1L, ]))
  if (any(first[1:2] %in% c("FID", "#FID", "IID")) || first[5L] == "SEX") {
    stop_arg("PLINK file ", path, " begins with a header line (", paste(fam[1L, ], collapse = " "),
             "): a .fam file has none; remove that line")
  }
}

#' The base-pair positions of the .bim's fourth column, which must be whole
#' numbers.
#' @noRd
bim_positions <- function(bim, path) {
  position <- suppressWarnings(as.numeric(bim[[4L]]))
  bad <- which(is.na(position) | position != round(position))
  if (length(bad) > 0L) {
    stop_arg("PLINK file ", path, " has the position '", bim[[4L]][bad[1L]], "' on line ",
             bad[1L], " (variant '", bim[[2L]][bad[1L]], "'): the fourth column of a .bim ",
             "file is a whole number of base pairs")
  }
  position
}

#' Stops unless the .bed holds exactly the calls of `n_variants` variants of
#' `n_subjects` subjects, variant by variant: its size, its first three
#' bytes, and the padding of each variant's last byte, read in a first slice
#' of variants. A .fam that lists a subject too many keeps the size unless
#' the true count is a multiple of 4; that subject then reads the zero bits
#' of padding (two copies of the first allele) at every variant, which the
#' other subjects' calls can make improbable ([padding_evidence()]).
#' @noRd
check_bed <- function(paths, n_variants, n_subjects) {
  bed <- paths[["bed"]]
  per_variant <- ceiling(n_subjects / 4)
  expected <- 3 + n_variants * per_variant
  size <- file.info(bed, extra_cols = FALSE)$size
  if (size != expected) {
    stop_arg(sprintf(paste("PLINK file %s has %.0f bytes, but %s (%d variants) and %s",
                           "(%d subjects) call for 3 + %d x ceiling(%d / 4) = %.0f bytes"),
                     bed, size, paths[["bim"]], n_variants, paths[["fam"]], n_subjects,
                     n_variants, n_subjects, expected))
  }
  con <- file(bed, "rb")
  on.exit(close(con))
  magic <- readBin(con, "raw", 3L)
  if (!identical(magic[1:2], as.raw(c(0x6c, 0x1b)))) {
    stop_arg("PLINK file ", bed, " is not a .bed file: it does not begin with the bytes 0x6c 0x1b")
  }
  if (magic[3L] != as.raw(0x01)) {
    stop_arg("PLINK file ", bed, " is in mode 0x", format(magic[3L]), ": only variant-major ",
             ".bed files (mode 0x01, as PLINK writes them) are read")
  }
  # A slice of at most 16 MB, and at least one variant, decoded in pieces of
  # at most 256 kB: decoded at once it took some 900 MB, and R's collector
  # then let the session, and every worker forked from it, grow that far.
  n_read <- min(n_variants, max(1, floor(2^24 / per_variant)))
  piece <- max(1, floor(2^18 / per_variant))
  padded <- FALSE
  last_zero <- TRUE
  # Per variant: the other subjects with code 0 (two copies of the first
  # allele), and a fingerprint of their calls that tells duplicates apart.
  zeros <- fingerprint <- numeric(n_read)
  others_zero <- rep(TRUE, n_subjects - 1L)
  mark <- sqrt(seq_len(n_subjects - 1L) + 1)
  for (first in seq(1, n_read, by = piece)) {
    k <- min(piece, n_read - first + 1)
    codes <- as.integer(readBin(con, "raw", k * per_variant))
    calls <- matrix(rbind(codes %% 4L, codes %/% 4L %% 4L, codes %/% 16L %% 4L, codes %/% 64L),
                    ncol = k)
    padded <- padded ||
      (4 * per_variant > n_subjects && any(calls[-seq_len(n_subjects), ] != 0L))
    last_zero <- last_zero && all(calls[n_subjects, ] == 0L)
    others <- calls[seq_len(n_subjects - 1L), , drop = FALSE]
    others_zero <- others_zero & rowSums(others != 0L) == 0L
    zeros[first:(first + k - 1)] <- colSums(others == 0L)
    fingerprint[first:(first + k - 1)] <- colSums(others * mark)
  }
  if (padded) {
    stop_arg("PLINK file ", bed, " holds calls past the last of the ", n_subjects,
             " subjects of ", paths[["fam"]], " (its padding bits are not zero): the .fam ",
             "lists fewer subjects than the .bed holds")
  }
  # With n = 1 (mod 4) a subject too many would have added a byte per
  # variant, which the size check catches; another subject whose calls are
  # all code 0 as well makes the last one's unremarkable.
  if (n_subjects %% 4L != 1L && last_zero && !any(others_zero) &&
        padding_evidence(zeros[!duplicated(fingerprint)], n_subjects - 1L) < log(1e-9)) {
    stop_arg("PLINK file ", bed, " reads the last subject of ", paths[["fam"]], " as padding ",
             "(two copies of the first allele at every variant, where the other subjects ",
             "make that improbable): the .fam lists more subjects than the .bed holds")
  }
}

#' The log probability that a real last subject has code 0 at every
#' variant, the variants taken as independent (duplicates kept once), each
#' by the rule of succession from the `others` other subjects of which
#' `zeros` have code 0 there: never 0, so that a variant where no other
#' subject has code 0 is evidence, not proof.
#' @noRd
padding_evidence <- function(zeros, others) sum(log((zeros + 1) / (others + 2)))

#' The size and modification time of each file, to tell a fileset changed
#' since it was opened.
#' @noRd
file_stamp <- function(paths) {
  info <- file.info(paths, extra_cols = FALSE)
  list(size = info$size, mtime = as.numeric(info$mtime))
}

#' Stops when a file of the fileset changed since [plink_genotypes()].
#' @export
#' @noRd
source_verify.tovl_plink <- function(source) {
  paths <- c(source$bed, source$bim, source$fam)
  now <- file_stamp(paths)
  changed <- which(is.na(now$size) | now$size != source$stamp$size |
                     is.na(now$mtime) | now$mtime != source$stamp$mtime)
  if (length(changed) > 0L) {
    stop_arg("PLINK file ", paths[changed[1L]], " changed since plink_genotypes() opened it ",
             "(or was removed): open the fileset again")
  }
  invisible(source)
}

#' @rdname plink_genotypes
#' @param x A "tovl_plink" object.
#' @param ... Ignored.
#' @export
print.tovl_plink <- function(x, ...) {
  cat(sprintf("PLINK fileset %s: %d subjects, %d variants\n",
              sub("\\.bed$", "", x$bed), length(x$subjects), length(x$variants)))
  invisible(x)
}

#' Stops when `ids` (a column of `file`) holds a value twice.
#' @noRd
check_unique <- function(ids, what, file) {
  twice <- ids[duplicated(ids)]
  if (length(twice) > 0L) stop_arg(file, " lists the ", what, " '", twice[1L], "' twice")
}

#' @export
#' @noRd
source_label.tovl_plink <- function(source) source$fam

#' @export
#' @noRd
source_subjects.tovl_plink <- function(source) source$subjects

#' @export
#' @noRd
source_variants.tovl_plink <- function(source) {
  data.frame(variant = source$variants, chromosome = source$chromosome,
             position = source$position, counted = source$counted, other = source$other,
             stringsAsFactors = FALSE)
}

#' The variants at `variants` for the subjects at `subjects`.
#' @export
#' @noRd
source_read.tovl_plink <- function(source, variants, subjects) {
  source_read_sets(source, list(variants), subjects)[[1L]]
}

#' Each set's matrix decoded in compiled code straight from the .bed, in one
#' pass over the file: no matrix of the whole block, no copy per set.
#' @export
#' @noRd
source_read_sets.tovl_plink <- function(source, columns, subjects) {
  source_verify(source)
  # A block cut from the fileset keeps where its variants lie in the file.
  in_file <- columns
  if (!is.null(source$in_file)) in_file <- lapply(columns, function(j) source$in_file[j])
  sets <- tryCatch(.Call("Tovl_read_bed", source$bed, lapply(in_file, as.integer),
                         length(source$subjects), as.integer(subjects),
                         source$subjects[subjects],
                         lapply(columns, function(j) source$variants[j]), PACKAGE = "Tovl"),
                   error = function(e) {
                     stop_arg("cannot read the PLINK fileset ", source$bed, ": ",
                              conditionMessage(e))
                   })
  names(sets) <- names(columns)
  sets
}

#' The fileset cut to the variants at positions `variants`, so that a
#' worker is sent their names and places only, not the whole .bim.
#' @export
#' @noRd
source_block.tovl_plink <- function(source, variants) {
  source$in_file <- if (is.null(source$in_file)) variants else source$in_file[variants]
  source$variants <- source$variants[variants]
  source$chromosome <- source$chromosome[variants]
  source$position <- source$position[variants]
  source$counted <- source$counted[variants]
  source$other <- source$other[variants]
  source
}
