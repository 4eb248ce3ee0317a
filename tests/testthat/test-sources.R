# Genotype sources: a VCF file gives the results of the same genotypes as a
# matrix and as PLINK files, from its calls or its dosages, reading only the
# records of the sets at hand through its index; a source class written
# here, in a few lines, runs a scan; conditioning reads its variants from
# each source as from the matrix.

# A VCF file at `path` of the records `fixed` (columns CHROM, POS, ID, REF,
# ALT) whose samples hold `values` (records x samples, named) in `format`.
write_vcf <- function(path, fixed, values, format = "GT", declared = c("GT", "DS")) {
  declarations <- c(GT = "Number=1,Type=String", DS = "Number=A,Type=Float")
  header <- c("##fileformat=VCFv4.2",
              sprintf("##FORMAT=<ID=%s,%s,Description=\"%s\">", declared,
                      declarations[declared], declared),
              paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                      colnames(values)), collapse = "\t"))
  records <- cbind(do.call(cbind, lapply(fixed, as.character)), ".", ".", ".", format, values)
  writeLines(c(header, apply(records, 1, paste, collapse = "\t")), path)
  path
}

# A small study on two chromosomes: counts of the ALT allele with some
# missing, their GT calls (hets phased either way) and dosages near them.
small_vcf_study <- function() {
  set.seed(51)
  n <- 60
  fixed <- data.frame(CHROM = rep(c("1", "2"), c(4, 4)),
                      POS = c(100, 250, 900, 1500, 40, 700, 701, 5000),
                      ID = c("rs1", ".", "rs3", "rs4", "rs5", ".", "rs7", "rs8"),
                      REF = c("A", "C", "G", "T", "A", "CT", "T", "G"),
                      ALT = c("G", "T", "A", "C", "T", "C", "G", "GA"))
  G <- matrix(as.numeric(rbinom(n * 8, 2, 0.3)), n, 8)
  G[sample(length(G), 12)] <- NA
  het <- ifelse(runif(length(G)) < 0.5, "0|1", "1|0")
  calls <- ifelse(is.na(G), "./.", ifelse(G == 1, het, ifelse(G == 0, "0/0", "1/1")))
  text <- sprintf("%.3f", pmin(2, pmax(0, G + rnorm(length(G), sd = 0.1))))
  text[is.na(G)] <- "."
  ids <- sprintf("P%02d", seq_len(n))
  names <- c("rs1", "1:250:C:T", "rs3", "rs4", "rs5", "2:700:CT:C", "rs7", "rs8")
  dimnames(G) <- list(ids, names)
  D <- matrix(suppressWarnings(as.numeric(text)), n, 8, dimnames = dimnames(G))
  values <- matrix(paste(calls, text, sep = ":"), 8, n, byrow = TRUE, dimnames = list(NULL, ids))
  list(fixed = fixed, G = G, D = D, values = values, y = setNames(rnorm(n), ids))
}

# The numbers of records each VariantAnnotation::readVcf() call returns
# while `expr` runs.
records_read <- function(expr) {
  counts <- integer()
  count <- function(records) counts <<- c(counts, nrow(records))
  where <- asNamespace("VariantAnnotation")
  suppressMessages(trace("readVcf", exit = bquote(.(count)(returnValue())), where = where,
                         print = FALSE))
  on.exit(suppressMessages(untrace("readVcf", where = where)))
  force(expr)
  counts
}

test_that("the VCF fixture gives the results of the same genotypes as a matrix and PLINK", {
  skip_under_checkers()
  skip_if_not_installed("VariantAnnotation")
  skip_if_not_installed("snpStats")
  d <- tovl_example
  vcf <- vcf_genotypes(example_vcf())
  G <- read_bed_reference(example_plink())
  bim <- read.table(paste0(example_plink(), ".bim"), colClasses = "character")
  variants <- data.frame(variant = bim[[2]], chromosome = bim[[1]],
                         position = as.numeric(bim[[4]]), counted = bim[[5]], other = bim[[6]])
  expect_identical(source_variants(vcf), variants)
  expect_identical(source_variants(plink_genotypes(example_plink())), variants)
  expect_identical(source_subjects(vcf), rownames(G))
  expect_identical(source_read(vcf, c(7, 2, 7), c(400, 1)), G[c(400, 1), c(7, 2, 7)])
  sources <- list(vcf = vcf, plink = plink_genotypes(example_plink()),
                  matrix = matrix_genotypes(G, chromosome = variants$chromosome,
                                            position = variants$position))
  y <- setNames(d$y, rownames(G))
  sets <- list(B = paste0("B", 6:1), AC = c("A3", "C1", "C7"), A = 1:4)
  for (method in c("permutation", "simulation")) {
    scans <- lapply(sources, function(source) {
      set.seed(52)
      adaptive_test(y, source, d$covariates, method = method, n_null = 60, sets = sets)
    })
    expect_bitwise(scans$vcf, scans$matrix)
    expect_bitwise(scans$plink, scans$matrix)
  }
  expect_identical(as.data.frame(scans$vcf)$n_imputed,
                   unname(vapply(sets, function(s) sum(is.na(G[, s])), 0L)))
  expect_output(print(vcf),
                "VCF file .*tovl_example.vcf.gz \\(GT, indexed\\): 400 subjects, 24 variants")
})

test_that("GT gives the counts of the calls and DS the dosages, each as its matrix would", {
  skip_under_checkers()
  skip_if_not_installed("VariantAnnotation")
  s <- small_vcf_study()
  path <- write_vcf(tempfile(fileext = ".vcf"), s$fixed, s$values, "GT:DS")
  sets <- list(one = c("rs1", "1:250:C:T", "rs4"), two = c("rs5", "2:700:CT:C", "rs7", "rs8"),
               across = c("rs3", "rs5"))
  for (field in c("GT", "DS")) {
    vcf <- vcf_genotypes(path, field)
    expected <- if (field == "GT") s$G else s$D
    expect_identical(source_read(vcf, 1:8, 60:1), expected[60:1, ], info = field)
    as_matrix <- matrix_genotypes(expected, chromosome = s$fixed$CHROM,
                                  position = s$fixed$POS)
    set.seed(53)
    from_file <- adaptive_test(s$y, vcf, n_null = 100, sets = sets)
    set.seed(53)
    expect_bitwise(from_file, adaptive_test(s$y, as_matrix, n_null = 100, sets = sets))
  }
  # Every kind of call: phased or not, haploid, wholly or partly missing.
  calls <- c("0/0", "0|1", "1|0", "1/1", "1|1", "0", "1", "./.", "./1", ".")
  tiny <- write_vcf(tempfile(fileext = ".vcf"), data.frame("1", 10, "v", "A", "G"),
                    matrix(calls, 1, dimnames = list(NULL, paste0("s", seq_along(calls)))))
  expect_identical(source_read(vcf_genotypes(tiny), 1, seq_along(calls)),
                   matrix(c(0, 1, 1, 2, 2, 0, 1, NA, NA, NA), ncol = 1,
                          dimnames = list(paste0("s", seq_along(calls)), "v")))
})

test_that("an indexed VCF is read only at the records of the sets at hand", {
  skip_under_checkers()
  skip_if_not_installed("VariantAnnotation")
  s <- small_vcf_study()
  plain <- write_vcf(tempfile(fileext = ".vcf"), s$fixed, s$values, "GT:DS")
  indexed <- Rsamtools::bgzip(plain, tempfile(fileext = ".vcf.gz"))
  Rsamtools::indexTabix(indexed, format = "vcf")
  from_index <- vcf_genotypes(indexed)
  from_plain <- vcf_genotypes(plain)
  expect_output(print(from_plain), "(GT, not indexed)", fixed = TRUE)
  # Variants at their positions in the file, and the records an indexed
  # read returns: the deletion at 2:700 spans 701, so a read of 2:701 also
  # returns it, and it is dropped.
  # Records close together are read as one span, those between them too.
  cases <- list(list(variants = c(8L, 5L), records = 4L), list(variants = 2:3, records = 2L),
                list(variants = 7L, records = 2L), list(variants = 6L, records = 1L),
                list(variants = c(1L, 6L), records = 2L))
  for (case in cases) {
    expected <- s$G[c(3, 9, 1), case$variants, drop = FALSE]
    for (source in list(from_index, from_plain)) {
      got <- NULL
      records <- if (is.null(source$index)) 8L else case$records
      expect_identical(records_read(got <- source_read(source, case$variants, c(3, 9, 1))),
                       records)
      expect_identical(got, expected)
    }
  }
  # A scan of a set on one chromosome reads that set's records only.
  expect_identical(records_read(adaptive_test(s$y, from_index, n_null = 40,
                                              sets = list(two = 5:8))), 4L)
})

test_that("VCF files it cannot read as genotypes are refused, naming the file", {
  skip_if_not_installed("VariantAnnotation")
  s <- small_vcf_study()
  vcf_with <- function(row, format = "GT:DS", declared = c("GT", "DS")) {
    fixed <- s$fixed
    values <- s$values
    fixed[1, ] <- row
    write_vcf(tempfile(fileext = ".vcf"), fixed, values, format, declared)
  }
  refusals <- list(
    list(vcf_with(c("2", "5000", "rs8", "G", "GA")), "lists the variant '2:5000:G:GA' twice"),
    list(vcf_with(s$fixed[1, ], "GT", "GT"), "declares no FORMAT field DS"),
    list(file.path(tempdir(), "absent.vcf"), "VCF file not found: ")
  )
  for (case in refusals) {
    expect_error(vcf_genotypes(case[[1]], "DS"), case[[2]], fixed = TRUE, info = case[[2]])
  }
  values <- s$values
  values[6, 2] <- "0/2:1"
  path <- write_vcf(tempfile(fileext = ".vcf"), s$fixed, values, "GT:DS")
  vcf <- vcf_genotypes(path)
  expect_error(source_read(vcf, 6:7, 1:60),
               paste0("the VCF file ", normalizePath(path), " has the call '0/2' at variant ",
                      "'2:700:CT:C': a call must have one or two alleles, each . or 0 to 1 ",
                      "(REF and the record's ALT alleles)"),
               fixed = TRUE)
  # The variant list is the one read when the file was opened.
  write_vcf(path, s$fixed[1:6, ], s$values[1:6, ], "GT:DS")
  expect_error(adaptive_test(s$y, vcf, sets = list(a = 1:2)),
               "changed since vcf_genotypes() opened it: open it again", fixed = TRUE)
})

test_that("a source class defined in a few lines runs a scan like the matrix it reads", {
  # Genotypes held column by column, as a list of named vectors.
  registerS3method("source_subjects", "test_columns", envir = asNamespace("Tovl"),
                   function(source) names(source$columns[[1]]))
  registerS3method("source_variants", "test_columns", envir = asNamespace("Tovl"),
                   function(source) {
                     data.frame(variant = names(source$columns), chromosome = NA_character_,
                                position = NA_real_)
                   })
  registerS3method("source_read", "test_columns", envir = asNamespace("Tovl"),
                   function(source, variants, subjects) {
                     do.call(cbind, source$columns[variants])[subjects, , drop = FALSE]
                   })
  d <- tovl_example
  G <- d$G
  rownames(G) <- sprintf("S%03d", seq_len(nrow(G)))
  columns <- structure(list(columns = lapply(colnames(G), function(j) G[, j])),
                       class = c("test_columns", "tovl_source"))
  names(columns$columns) <- colnames(G)
  y <- setNames(d$y, rownames(G))
  sets <- split(colnames(G), d$genes)
  set.seed(55)
  from_class <- adaptive_test(y, columns, d$covariates, n_null = 80, sets = sets)
  set.seed(55)
  expect_bitwise(from_class, adaptive_test(y, G, d$covariates, n_null = 80, sets = sets))
})

test_that("conditioning on IDs of a matrix, PLINK or VCF source gives the matrix's bits", {
  d <- tovl_example
  G <- read_bed_reference(example_plink())
  bim <- read.table(paste0(example_plink(), ".bim"), colClasses = "character")
  # Variants with missing calls, which the conditioning imputes.
  on <- names(which(colSums(is.na(G)) > 0))[1:2]
  y <- setNames(d$y, rownames(G))
  sets <- list(A = paste0("A", 1:5), C = paste0("C", 1:6), B = c("B1", on))
  scan <- function(source, condition) {
    set.seed(64)
    adaptive_test(y, source, d$covariates, sets = sets, n_null = 300, condition = condition)
  }
  sources <- list(matrix = matrix_genotypes(G, chromosome = bim[[1]],
                                            position = as.numeric(bim[[4]])),
                  plink = plink_genotypes(example_plink()))
  if (requireNamespace("VariantAnnotation", quietly = TRUE)) {
    sources$vcf <- vcf_genotypes(example_vcf())
  }
  set.seed(65)
  shuffled <- G[sample(nrow(G)), on]
  by_matrix <- scan(sources$matrix, shuffled)
  for (source in sources) expect_bitwise(scan(source, on), by_matrix)
  # Missing calls become the mean of the observed ones; a matrix without
  # row names is taken in the order of y.
  imputed <- apply(G[, on], 2, function(g) replace(g, is.na(g), mean(g, na.rm = TRUE)))
  rownames(imputed) <- NULL
  expect_bitwise(scan(sources$matrix, imputed), by_matrix)
})

test_that("a PLINK fileset reads scattered, repeated and unsorted variants as its bytes say", {
  skip_under_checkers()
  # 6 subjects (two bytes per variant, the last four calls padding), 300
  # variants of random calls, missing ones among them.
  set.seed(57)
  dir <- tempfile("plink")
  dir.create(dir)
  prefix <- file.path(dir, "random")
  bytes <- matrix(as.raw(sample(0:255, 600, replace = TRUE)), 2)
  bytes[2, ] <- bytes[2, ] & as.raw(0x0f)
  writeBin(c(as.raw(c(0x6c, 0x1b, 0x01)), bytes), paste0(prefix, ".bed"))
  writeLines(sprintf("1 v%03d 0 %d A G", 1:300, 1:300), paste0(prefix, ".bim"))
  writeLines(sprintf("S%d S%d 0 0 0 -9", 1:6, 1:6), paste0(prefix, ".fam"))
  reference <- read_bed_reference(prefix)
  geno <- plink_genotypes(prefix)
  # Every subject in order (decoded a byte at a time), picked, repeated.
  for (subjects in list(1:6, c(6, 1, 3), c(2, 2, 5, 1, 2), 4)) {
    for (variants in list(1:300, c(300, 1, 150, 151, 2, 1, 230), 77)) {
      expect_identical(Tovl:::source_read(geno, variants, subjects),
                       reference[subjects, variants, drop = FALSE])
    }
  }
  # A block sent to a worker reads its own variants, renumbered.
  block <- source_block(geno, c(290, 5, 150, 6))
  expect_identical(source_variants(block), source_variants(geno)[c(290, 5, 150, 6), ],
                   ignore_attr = "row.names")
  expect_identical(source_read(block, c(3, 1, 4, 3), 2:1), reference[2:1, c(150, 290, 6, 150)])
})

test_that("the PLINK example reads as snpStats reads it", {
  skip_under_checkers()
  skip_if_not_installed("snpStats")
  prefix <- example_plink()
  geno <- plink_genotypes(prefix)
  read <- snpStats::read.plink(paste0(prefix, ".bed"), paste0(prefix, ".bim"),
                               paste0(prefix, ".fam"))
  # snpStats counts the second allele, the source the first.
  expected <- 2 - methods::as(read$genotypes, "numeric")
  dimnames(expected) <- list(geno$subjects, geno$variants)
  m <- length(geno$variants)
  expect_identical(source_read(geno, seq_len(m), seq_along(geno$subjects)), expected)
})
