# A genotype source on disk: a BGEN file (layout 2, as BGEN v1.2 and later
# write it) of imputed genotype probabilities, read as dosages a block of
# variants at a time by the package's compiled reader. Its variants are
# listed through a .bgi index or a walk over the file's records when it is
# opened; a .bgi is written by bgen_index().

#' Open a BGEN file as a genotype source
#'
#' Describes a BGEN file (BGEN v1.2 or later, layout 2, with its probability
#' blocks zlib- or zstd-compressed or stored as they are, at any bit depth
#' from 1 to 32) for [adaptive_test()] with `sets`: its samples and the
#' place of each variant in the file are read now, the probabilities only
#' when a set is tested, and then only for the variants of the sets at
#' hand. The package decodes the file itself; reading a .bgi index needs
#' the package RSQLite.
#'
#' @section Coding: A genotype as read is the dosage of the variant's first
#'   allele (or second, with `counted = "second"`): its expected count from
#'   the probabilities of the record, \eqn{2 P(AA) + P(AB)} for a diploid
#'   call, \eqn{P(A)} for a haploid one, the sum over haplotypes of a phased
#'   call. The first allele is the one that PLINK 2 writes first, the .bim's
#'   fifth column (A1) when it exports a PLINK fileset, so that the dosages
#'   of such a file are the counts [plink_genotypes()] reads from the
#'   fileset. A sample marked missing is `NA`. [adaptive_test()] then counts
#'   the minor allele of the analysed subjects unless told to keep this
#'   coding. Variants with other than two alleles are skipped when the file
#'   is opened (with a message that counts them); calls of ploidy above 2
#'   are an error when their variant is read.
#' @section Variants: A variant is named by its rsid, or
#'   "chromosome:position:allele1:allele2" where the rsid is empty, "." or
#'   repeated. `ranges` keeps the variants within given ranges only: read
#'   from the index where there is one, so that a genome's file is not
#'   walked for a region of it.
#' @section Subjects: The subjects are those of the .sample file when there
#'   is one (its second column, ID_2, as the .fam's individual IDs for a
#'   file written by PLINK 2), else the sample identifiers held in the BGEN
#'   file, else none: the trait is then matched to the samples by their
#'   order. The trait (`names(y)`, or the row names or ID column of a
#'   formula's `data`) is matched to the IDs in any order.
#' @param path Path of the BGEN file. It is kept as an absolute path, so a
#'   scan still finds the file after [setwd()].
#' @param sample Path of its .sample file; by default the file of the same
#'   name with the extension ".sample", if there is one.
#' @param index Path of its .bgi index; by default `path` with ".bgi"
#'   appended, if there is one and RSQLite is installed. `FALSE` walks the
#'   file's records instead.
#' @param ranges `NULL` for every variant, or a data frame with columns
#'   "chromosome", "start" and "end" (positions, both included): the
#'   variants within any of its rows.
#' @param counted "first" or "second": the allele whose dosage is read.
#' @return A "tovl_bgen" genotype source: a list with the path, its index
#'   (`NULL` for none), "subjects" (the IDs, or `NULL`) and "variants" (the
#'   variant names), with their chromosomes, positions and alleles, and
#'   where their records lie in the file.
#' @seealso [bgen_index()] to write an index; [adaptive_test()], whose `sets`
#'   name or number the variants; [genotype_sources].
#' @export
#' @examples
#' path <- tempfile(fileext = ".bgen")
#' write_example_bgen <- function(path) {
#'   # Two variants of three samples, 8-bit unphased probabilities.
#'   u16 <- function(x) writeBin(as.integer(x), raw(), size = 2, endian = "little")
#'   u32 <- function(x) writeBin(as.integer(x), raw(), size = 4, endian = "little")
#'   text16 <- function(s) c(u16(nchar(s)), charToRaw(s))
#'   text32 <- function(s) c(u32(nchar(s)), charToRaw(s))
#'   record <- function(rsid, position, probabilities) {
#'     block <- c(u32(3), u16(2), as.raw(c(2, 2, 2, 2, 2, 0, 8)), as.raw(probabilities))
#'     c(text16(""), text16(rsid), text16("1"), u32(position), u16(2),
#'       text32("A"), text32("G"), u32(length(block)), block)
#'   }
#'   header <- c(u32(20), u32(2), u32(3), charToRaw("bgen"), u32(2 * 4))
#'   writeBin(c(u32(20), header,
#'              record("rs1", 100, c(255, 0, 0, 255, 0, 0)),
#'              record("rs2", 200, c(0, 0, 128, 127, 255, 0))), path)
#' }
#' write_example_bgen(path)
#' geno <- bgen_genotypes(path)
#' geno
#' source_read(geno, 1:2, 1:3)
bgen_genotypes <- function(path, sample = NULL, index = NULL, ranges = NULL,
                           counted = c("first", "second")) {
  path <- check_bgen_path(path)
  counted <- match.arg(counted)
  ranges <- check_ranges(ranges)
  index <- bgen_index_path(path, index)
  if (is.null(index)) {
    records <- bgen_records(path, scan = TRUE)
    variants <- records$variants[in_ranges(records$variants, ranges), , drop = FALSE]
  } else {
    records <- bgen_records(path, scan = FALSE)
    variants <- read_bgen_index(index, path, ranges)
  }
  multi <- variants$n_alleles != 2
  if (any(multi)) {
    message("BGEN file ", path, ": ", sum(multi), " variant(s) with other than two alleles ",
            "skipped (the first: ", bgen_variant_names(variants[multi, , drop = FALSE])[1L], ")")
    variants <- variants[!multi, , drop = FALSE]
  }
  names <- bgen_variant_names(variants)
  check_unique(names, "variant", path)
  subjects <- bgen_subjects(path, sample, records)
  structure(list(path = path, index = index, sample = attr(subjects, "file"),
                 counted = counted, n_samples = records$n_samples,
                 subjects = as.vector(subjects), variants = names,
                 chromosome = variants$chromosome, position = variants$position,
                 allele1 = variants$allele1, allele2 = variants$allele2,
                 start = variants$start, size = variants$size,
                 n_skipped = sum(multi), stamp = file_stamp(path)),
            class = c("tovl_bgen", "tovl_source"))
}

#' The path of a BGEN file, checked and made absolute.
#' @noRd
check_bgen_path <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop_arg("path must be a single path")
  }
  if (!file.exists(path)) stop_arg("BGEN file not found: ", path)
  if (dir.exists(path)) stop_arg("BGEN file ", path, " is a directory")
  normalizePath(path, mustWork = TRUE)
}

#' `ranges` checked: NULL, or a data frame of chromosome, start and end.
#' @noRd
check_ranges <- function(ranges) {
  if (is.null(ranges)) return(NULL)
  if (!is.data.frame(ranges) || !all(c("chromosome", "start", "end") %in% names(ranges))) {
    stop_arg("ranges must be a data frame with columns 'chromosome', 'start' and 'end'")
  }
  if (nrow(ranges) == 0L) stop_arg("ranges has no rows: NULL keeps every variant")
  bounds <- c(ranges$start, ranges$end)
  if (!is.numeric(bounds) || anyNA(bounds) || anyNA(ranges$chromosome)) {
    stop_arg("ranges must hold chromosome names and numeric start and end positions, none missing")
  }
  data.frame(chromosome = as.character(ranges$chromosome), start = as.numeric(ranges$start),
             end = as.numeric(ranges$end), stringsAsFactors = FALSE)
}

#' Which rows of `variants` lie within a row of `ranges` (all for NULL).
#' @noRd
in_ranges <- function(variants, ranges) {
  if (is.null(ranges)) return(rep(TRUE, nrow(variants)))
  inside <- logical(nrow(variants))
  for (r in seq_len(nrow(ranges))) {
    inside <- inside | (variants$chromosome == ranges$chromosome[r] &
                          variants$position >= ranges$start[r] &
                          variants$position <= ranges$end[r])
  }
  inside
}

#' The value of the compiled reader's call `expr`, its failure an error of
#' the package.
#' @noRd
bgen_call <- function(expr) {
  tryCatch(expr, error = function(e) stop_arg(conditionMessage(e)))
}

#' The header of the BGEN file and, when `scan`, every record found by
#' walking the file: a list of the sample count, the compression code, the
#' sample identifiers (NULL for none) and a data frame of the records.
#' @noRd
bgen_records <- function(path, scan) {
  found <- bgen_call(.Call("Tovl_bgen_records", path, scan, PACKAGE = "Tovl"))
  columns <- c("rsid", "chromosome", "position", "n_alleles", "allele1", "allele2",
               "start", "size")
  list(n_samples = found$n_samples, compression = found$compression,
       samples = found$samples,
       variants = as.data.frame(found[columns], stringsAsFactors = FALSE))
}

#' Variant names: the rsid, or chromosome:position:allele1:allele2 where it
#' is empty, "." or repeated.
#' @noRd
bgen_variant_names <- function(variants) {
  names <- variants$rsid
  place <- paste(variants$chromosome, variants$position, variants$allele1, variants$allele2,
                 sep = ":")
  unnamed <- names %in% c("", ".") | names %in% names[duplicated(names)]
  names[unnamed] <- place[unnamed]
  names
}

#' The subject IDs: the .sample file's second column, else the file's own
#' identifiers, else NULL; the .sample file used is its "file" attribute.
#' @noRd
bgen_subjects <- function(path, sample, records) {
  if (is.null(sample)) {
    beside <- paste0(sub("\\.bgen$", "", path), ".sample")
    if (file.exists(beside)) sample <- beside
  }
  if (is.null(sample)) {
    ids <- records$samples
    if (!is.null(ids)) check_unique(ids, "sample identifier", path)
    return(ids)
  }
  if (!is.character(sample) || length(sample) != 1L || is.na(sample)) {
    stop_arg("sample must be a single path")
  }
  if (!file.exists(sample)) stop_arg(".sample file not found: ", sample)
  sample <- normalizePath(sample, mustWork = TRUE)
  ids <- read_sample_file(sample)
  if (length(ids) != records$n_samples) {
    stop_arg(".sample file ", sample, " lists ", length(ids), " samples, but the BGEN file ",
             path, " holds ", records$n_samples, ": give the .sample file written with it")
  }
  check_unique(ids, "sample ID (ID_2)", sample)
  structure(ids, file = sample)
}

#' The second column (ID_2) of a .sample file, after its two header lines.
#' @noRd
read_sample_file <- function(sample) {
  lines <- tryCatch(
    utils::read.table(sample, colClasses = "character", comment.char = "", header = FALSE),
    error = function(e) {
      stop_arg("cannot read the .sample file ", sample, ": ", conditionMessage(e))
    })
  if (ncol(lines) < 2L || nrow(lines) < 2L ||
        !identical(unname(unlist(lines[2L, 1:2])), c("0", "0"))) {
    stop_arg(".sample file ", sample, " does not begin with a line of column names and a ",
             "line of types starting '0 0': is it a .sample file?")
  }
  lines[-(1:2), 2L]
}

#' The index to read: `index` as given, else the .bgi beside the file when
#' it exists and RSQLite is installed; NULL for none.
#' @noRd
bgen_index_path <- function(path, index) {
  if (isFALSE(index)) return(NULL)
  given <- !is.null(index)
  if (!given) index <- paste0(path, ".bgi")
  if (!is.character(index) || length(index) != 1L || is.na(index)) {
    stop_arg("index must be the path of a .bgi file, or FALSE")
  }
  if (!file.exists(index)) {
    if (given) stop_arg("BGEN index not found: ", index)
    return(NULL)
  }
  if (!requireNamespace("RSQLite", quietly = TRUE)) {
    if (given) stop_arg("reading the BGEN index ", index, " needs the package RSQLite")
    return(NULL)
  }
  normalizePath(index, mustWork = TRUE)
}

#' The records listed in the .bgi index, within `ranges`, in file order;
#' stops when the index was made for another file.
#' @noRd
read_bgen_index <- function(index, path, ranges) {
  db <- tryCatch(DBI::dbConnect(RSQLite::SQLite(), index, flags = RSQLite::SQLITE_RO),
                 error = function(e) stop_arg("cannot open the BGEN index ", index, ": ",
                                              conditionMessage(e)))
  on.exit(DBI::dbDisconnect(db))
  query <- function(sql, params = NULL) {
    tryCatch(DBI::dbGetQuery(db, sql, params = params), error = function(e) {
      stop_arg("cannot read the BGEN index ", index, " (", conditionMessage(e),
               "): is it a .bgi file? Write one with bgen_index()")
    })
  }
  if ("Metadata" %in% DBI::dbListTables(db)) {
    meta <- query("SELECT file_size, first_1000_bytes FROM Metadata")
    size <- file.info(path, extra_cols = FALSE)$size
    con <- file(path, "rb")
    first <- readBin(con, "raw", 1000L)
    close(con)
    if (nrow(meta) != 1L || meta$file_size[1L] != size ||
        !identical(as.raw(meta$first_1000_bytes[[1L]]), first)) {
      stop_arg("the BGEN index ", index, " was made for another version of ", path,
               ": write it again with bgen_index()")
    }
  }
  sql <- paste("SELECT rsid, chromosome, position, number_of_alleles AS n_alleles,",
               "allele1, allele2, file_start_position AS start, size_in_bytes AS size",
               "FROM Variant")
  found <- if (is.null(ranges)) {
    query(sql)
  } else {
    query(paste(sql, "WHERE chromosome = ? AND position BETWEEN ? AND ?"),
          params = unname(as.list(ranges)))
  }
  found <- found[!duplicated(found$start), , drop = FALSE]
  found <- found[order(found$start), , drop = FALSE]
  found$allele2[is.na(found$allele2)] <- ""
  found$position <- as.numeric(found$position)
  found$start <- as.numeric(found$start)
  found$size <- as.numeric(found$size)
  rownames(found) <- NULL
  found
}

#' Write an index of a BGEN file
#'
#' Walks the records of a BGEN file and writes the .bgi index that
#' [bgen_genotypes()] reads (an SQLite database with a table "Variant" of
#' each record's chromosome, position, rsid, alleles and place in the file,
#' and a table "Metadata" that tells the file it was made for), so that
#' opening the file no longer walks it and `ranges` are read from the index.
#' Needs the package RSQLite.
#' @param path Path of the BGEN file.
#' @param index Path of the index to write.
#' @param overwrite Whether an existing index is replaced.
#' @return `index`, invisibly.
#' @seealso [bgen_genotypes()]
#' @export
bgen_index <- function(path, index = paste0(path, ".bgi"), overwrite = FALSE) {
  if (!requireNamespace("RSQLite", quietly = TRUE)) {
    stop_arg("writing a BGEN index needs the package RSQLite")
  }
  path <- check_bgen_path(path)
  if (file.exists(index) && !isTRUE(overwrite)) {
    stop_arg("the BGEN index ", index, " exists: overwrite = TRUE replaces it")
  }
  variants <- bgen_records(path, scan = TRUE)$variants
  con <- file(path, "rb")
  first <- readBin(con, "raw", 1000L)
  close(con)
  written <- tempfile(fileext = ".bgi", tmpdir = dirname(index))
  db <- DBI::dbConnect(RSQLite::SQLite(), written)
  on.exit({
    DBI::dbDisconnect(db)
    unlink(written)
  })
  DBI::dbExecute(db, paste("CREATE TABLE Metadata (filename TEXT NOT NULL, file_size INT NOT NULL,",
                           "last_write_time INT NOT NULL, first_1000_bytes BLOB NOT NULL,",
                           "index_creation_time INT NOT NULL)"))
  DBI::dbExecute(db, paste("CREATE TABLE Variant (chromosome TEXT NOT NULL, position INT NOT NULL,",
                           "rsid TEXT NOT NULL, number_of_alleles INT NOT NULL,",
                           "allele1 TEXT NOT NULL, allele2 TEXT NULL,",
                           "file_start_position INT NOT NULL, size_in_bytes INT NOT NULL,",
                           "PRIMARY KEY (chromosome, position, rsid, allele1, allele2,",
                           "file_start_position)) WITHOUT ROWID"))
  info <- file.info(path, extra_cols = FALSE)
  DBI::dbExecute(db, "INSERT INTO Metadata VALUES (?, ?, ?, ?, ?)",
                 params = list(basename(path), info$size, floor(as.numeric(info$mtime)),
                               list(first), floor(as.numeric(Sys.time()))))
  DBI::dbWithTransaction(db, DBI::dbExecute(
    db, "INSERT INTO Variant VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    params = unname(as.list(variants[c("chromosome", "position", "rsid", "n_alleles",
                                       "allele1", "allele2", "start", "size")]))))
  DBI::dbExecute(db, "CREATE INDEX Variant_position ON Variant (chromosome, position)")
  DBI::dbDisconnect(db)
  on.exit(unlink(written))
  if (!file.rename(written, index)) stop_arg("cannot write the BGEN index ", index)
  invisible(index)
}

#' Stops when the file changed since [bgen_genotypes()].
#' @export
#' @noRd
source_verify.tovl_bgen <- function(source) {
  now <- file_stamp(source$path)
  if (is.na(now$size) || now$size != source$stamp$size || now$mtime != source$stamp$mtime) {
    stop_arg("BGEN file ", source$path, " changed since bgen_genotypes() opened it ",
             "(or was removed): open it again")
  }
  invisible(source)
}

#' @rdname bgen_genotypes
#' @param x A "tovl_bgen" object.
#' @param ... Ignored.
#' @export
print.tovl_bgen <- function(x, ...) {
  cat(sprintf("BGEN file %s (%s, dosages of the %s allele): %.0f subjects, %d variants%s\n",
              x$path, if (is.null(x$index)) "records walked" else "indexed", x$counted,
              x$n_samples, length(x$variants),
              if (x$n_skipped > 0) sprintf(", %d skipped", x$n_skipped) else ""))
  invisible(x)
}

#' @export
#' @noRd
source_label.tovl_bgen <- function(source) source$path

#' @export
#' @noRd
source_subjects.tovl_bgen <- function(source) source$subjects

#' @export
#' @noRd
source_size.tovl_bgen <- function(source) source$n_samples

#' @export
#' @noRd
source_variants.tovl_bgen <- function(source) {
  first <- source$counted == "first"
  data.frame(variant = source$variants, chromosome = source$chromosome,
             position = source$position,
             counted = if (first) source$allele1 else source$allele2,
             other = if (first) source$allele2 else source$allele1, stringsAsFactors = FALSE)
}

#' The dosages of the variants at `variants` for the subjects at
#' `subjects`, their records read in file order.
#' @export
#' @noRd
source_read.tovl_bgen <- function(source, variants, subjects) {
  source_verify(source)
  order <- order(source$start[variants])
  wanted <- variants[order]
  g <- bgen_call(.Call("Tovl_bgen_dosages", source$path, source$start[wanted],
                       source$size[wanted], source$position[wanted], as.integer(subjects),
                       source$counted == "second", PACKAGE = "Tovl"))
  if (is.unsorted(order)) g <- g[, order(order), drop = FALSE]
  dimnames(g) <- list(source$subjects[subjects], source$variants[variants])
  g
}

#' The file cut to the variants at positions `variants`, so that a worker
#' is sent their names and places only.
#' @export
#' @noRd
source_block.tovl_bgen <- function(source, variants) {
  for (field in c("variants", "chromosome", "position", "allele1", "allele2", "start", "size")) {
    source[[field]] <- source[[field]][variants]
  }
  source
}
