# BGEN files as a genotype source: the dosages of files that plink2 writes
# at two bit depths are plink2's own and those of the file's values decoded
# in R, also after recompression with zstd; a scan of an exported fileset
# gives the PLINK and VCF scans' bits; records of every kind the format
# allows decode as their values say; an index and ranges pick the records
# a walk finds; damaged files are refused, naming the file and the fix.

skip_if_no_plink2 <- function() {
  skip_if(!nzchar(Sys.which("plink2")), "plink2 is not installed")
}

# Dosages near allele counts, some missing, for 300 samples: a VCF with GT
# and DS fields that plink2 imports.
dosage_vcf <- function(path) {
  set.seed(81)
  n <- 300
  m <- 30
  D <- sapply(runif(m, 0.02, 0.5), function(q) {
    g <- rbinom(n, 2, q)
    pmin(2, pmax(0, g + rnorm(n, sd = 0.25) * (runif(n) < 0.6)))
  })
  D[sample(length(D), 40)] <- NA
  ids <- sprintf("P%03d", seq_len(n))
  calls <- ifelse(is.na(D), "./.", c("0/0", "0/1", "1/1")[round(D) + 1])
  values <- matrix(paste(calls, ifelse(is.na(D), ".", sprintf("%.4f", D)), sep = ":"), n, m)
  fixed <- cbind("1", 1000 * seq_len(m), sprintf("rs%d", seq_len(m)), "A", "C", ".", ".", ".",
                 "GT:DS")
  header <- c("##fileformat=VCFv4.2", "##contig=<ID=1>",
              "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
              "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Dosage\">",
              paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                      ids), collapse = "\t"))
  writeLines(c(header, apply(cbind(fixed, t(values)), 1, paste, collapse = "\t")), path)
  path
}

test_that("plink2's BGEN at 8 and 16 bits, and zstd, read as plink2 and an R decoding read it", {
  skip_if_no_plink2()
  dir <- withr::local_tempdir()
  vcf <- dosage_vcf(file.path(dir, "d.vcf"))
  for (bits in c(8, 16)) {
    prefix <- file.path(dir, paste0("d", bits))
    run_plink2(dir, c("--vcf", vcf, "dosage=DS", "--export", "bgen-1.2",
                      paste0("bits=", bits), "--out", prefix))
    bgen <- paste0(prefix, ".bgen")
    geno <- bgen_genotypes(bgen)
    g <- source_read(geno, 30:1, 1:300)[, 30:1]
    expected <- read_bgen_reference(bgen)
    rownames(expected) <- sprintf("P%03d", 1:300)
    expect_identical(g, expected, info = bits)
    # plink2 keeps dosages in steps of 1/16384.
    plink2 <- plink2_dosages(bgen, paste0(prefix, ".sample"))
    expect_identical(is.na(plink2), is.na(g), info = bits)
    expect_lt(max(abs(plink2 - g), na.rm = TRUE), 2^-14)
    expected <- read_bgen_reference(bgen, counted = "second")
    rownames(expected) <- sprintf("P%03d", 1:300)
    second <- bgen_genotypes(bgen, counted = "second")
    expect_identical(source_read(second, 1:30, 1:300), expected)
    expect_identical(source_variants(second)[c("counted", "other")],
                     setNames(source_variants(geno)[c("other", "counted")], c("counted", "other")))
    if (bits == 8) {
      zstd <- recompress_zstd(bgen, file.path(dir, "z8.bgen"))
      file.copy(paste0(prefix, ".sample"), file.path(dir, "z8.sample"))
      expect_identical(parse_bgen(zstd)$compression, 2)
      expect_identical(source_read(bgen_genotypes(zstd), 1:30, 1:300),
                       source_read(geno, 1:30, 1:300))
    }
  }
})

test_that("a scan of plink2's BGEN export of a fileset gives the PLINK and VCF scans' bits", {
  skip_if_no_plink2()
  skip_under_checkers()
  dir <- withr::local_tempdir()
  prefix <- file.path(dir, "example")
  run_plink2(dir, c("--bfile", example_plink(), "--export", "bgen-1.2", "bits=8",
                    "--out", prefix))
  bgen <- bgen_genotypes(paste0(prefix, ".bgen"))
  plink <- plink_genotypes(example_plink())
  G <- read_bed_reference(example_plink())
  expect_identical(source_subjects(bgen), rownames(G))
  expect_identical(source_variants(bgen), source_variants(plink))
  expect_identical(source_read(bgen, c(7, 2, 7), c(400, 1)), G[c(400, 1), c(7, 2, 7)])
  d <- tovl_example
  y <- setNames(d$y, rownames(G))
  sets <- list(B = paste0("B", 6:1), AC = c("A3", "C1", "C7"), A = 1:4)
  sources <- list(bgen = bgen, plink = plink)
  if (requireNamespace("VariantAnnotation", quietly = TRUE)) {
    sources$vcf <- vcf_genotypes(example_vcf())
  }
  on <- names(which(colSums(is.na(G)) > 0))[1:2]
  runs <- list(
    permutation = function(source) adaptive_test(y, source, d$covariates, n_null = 60,
                                                 sets = sets),
    simulation = function(source) adaptive_test(y, source, d$covariates, n_null = 60,
                                                sets = sets, method = "simulation"),
    condition = function(source) adaptive_test(y, source, d$covariates, n_null = 60,
                                               sets = sets, condition = on),
    scores = function(source) study_scores(y, source, d$covariates, sets = sets))
  # The VCF source, slower to read, in the first run only.
  for (run in names(runs)) {
    results <- lapply(if (run == "permutation") sources else sources[1:2], function(source) {
      set.seed(82)
      runs[[run]](source)
    })
    for (other in names(results)[-1]) {
      expect_bitwise(results$bgen, results[[other]])
    }
  }
})

test_that("records of every depth, ploidy, phasing and compression decode as their values say", {
  dir <- withr::local_tempdir()
  n <- 7
  set.seed(83)
  # Stored values of a record: per sample, ploidy of them, summing to at most
  # 2^bits - 1 when unphased.
  draw <- function(ploidy, phased, bits) {
    top <- 2^bits - 1
    unlist(lapply(ploidy, function(z) {
      if (phased || z == 1) return(floor(runif(z) * (top + 1)))
      a <- floor(runif(1) * (top + 1))
      c(a, floor(runif(1) * (top - a + 1)))
    }))
  }
  cases <- list(
    list(bits = 1, phased = 0, ploidy = rep(2, n)),
    list(bits = 3, phased = 0, ploidy = rep(2, n)),
    list(bits = 8, phased = 1, ploidy = rep(2, n)),
    list(bits = 12, phased = 0, ploidy = c(1, 2, 2, 1, 2, 1, 2)),
    list(bits = 32, phased = 0, ploidy = rep(2, n)),
    list(bits = 32, phased = 1, ploidy = c(2, 1, 2, 2, 1, 2, 2)),
    list(bits = 16, phased = 0, ploidy = c(2, 0, 2, 2, 2, 2, 2)))
  records <- lapply(seq_along(cases), function(k) {
    case <- cases[[k]]
    missing <- seq_len(n) == k
    block <- probability_block(case$ploidy, missing, case$phased, case$bits,
                               draw(case$ploidy, case$phased, case$bits))
    list(rsid = paste0("v", k), block = block)
  })
  ids <- paste0("s", seq_len(n))
  for (compression in 0:2) {
    if (compression == 2 && !nzchar(Sys.which("zstd"))) next
    path <- file.path(dir, paste0("c", compression, ".bgen"))
    write_bgen(path, lapply(seq_along(records), function(k) {
      bgen_record(records[[k]]$rsid, "2", 100 * k, c("T", "G"), records[[k]]$block,
                  compression)
    }), n, samples = ids, compression = compression)
    geno <- bgen_genotypes(path)
    expected <- read_bgen_reference(path)
    rownames(expected) <- ids
    expect_identical(source_read(geno, seq_along(cases), seq_len(n)), expected,
                     info = compression)
    expect_identical(source_read(geno, c(3, 1), c(7, 2)), expected[c(7, 2), c(3, 1)])
  }
  # One exact value by hand: P(AA) = 100/255, P(AB) = 55/255 counts
  # (2 x 100 + 55) / 255 copies of the first allele.
  path <- write_bgen(file.path(dir, "one.bgen"), list(bgen_record(
    "rs1", "1", 5, c("A", "G"), probability_block(c(2, 2), c(FALSE, TRUE), 0, 8,
                                                   c(100, 55, 0, 0)))), 2)
  geno <- bgen_genotypes(path)
  expect_null(source_subjects(geno))
  expect_identical(source_read(geno, 1, 1:2), matrix(c(255 / 255, NA), 2, 1,
                                                     dimnames = list(NULL, "rs1")))
  expect_output(print(geno), paste("BGEN file .*one.bgen \\(records walked, dosages of the first",
                                   "allele\\): 2 subjects, 1 variants"))
})

test_that("multi-allelic records are skipped with a count, polyploid calls refused by name", {
  dir <- withr::local_tempdir()
  diploid <- probability_block(c(2, 2), c(FALSE, FALSE), 0, 8, c(255, 0, 0, 255))
  triallelic <- probability_block(c(2, 2), c(FALSE, FALSE), 0, 8,
                                  c(255, 0, 0, 0, 0, 0, 0, 255, 0, 0), n_alleles = 3)
  triploid <- probability_block(c(3, 2), c(FALSE, FALSE), 0, 8, c(255, 0, 0, 0, 0))
  path <- write_bgen(file.path(dir, "kinds.bgen"), list(
    bgen_record("rs1", "1", 10, c("A", "G"), diploid),
    bgen_record("rs2", "1", 20, c("A", "G", "T"), triallelic),
    bgen_record("rs3", "1", 30, c("A", "G"), triploid),
    bgen_record(".", "1", 40, c("C", "T"), diploid)), 2)
  expect_message(geno <- bgen_genotypes(path),
                 "1 variant(s) with other than two alleles skipped (the first: rs2)", fixed = TRUE)
  expect_identical(source_variants(geno)$variant, c("rs1", "rs3", "1:40:C:T"))
  expect_identical(unname(source_read(geno, c(1, 3), 1:2)), matrix(c(2, 1, 2, 1), 2))
  expect_error(source_read(geno, 2, 1:2),
               paste("variant 'rs3' (1:30) has calls of ploidy 3: only haploid and diploid",
                     "calls are read"),
               fixed = TRUE)
})

test_that("an index lists the records a walk finds, and ranges pick the same ones from each", {
  skip_if_not_installed("RSQLite")
  dir <- withr::local_tempdir()
  n <- 5
  block <- function(k) probability_block(rep(2, n), rep(FALSE, n), 0, 8, (k * 37 + 0:9) %% 100)
  places <- data.frame(chromosome = rep(c("1", "2"), c(6, 4)), position = c(1:6, 1:4) * 100)
  records <- lapply(seq_len(10), function(k) {
    bgen_record(paste0("rs", k), places$chromosome[k], places$position[k], c("A", "G"),
                block(k))
  })
  path <- write_bgen(file.path(dir, "x.bgen"), records, n, samples = paste0("s", 1:n))
  walked <- bgen_genotypes(path)
  bgen_index(path)
  expect_error(bgen_index(path), "exists: overwrite = TRUE replaces it", fixed = TRUE)
  indexed <- bgen_genotypes(path)
  expect_match(indexed$index, "x.bgen.bgi$")
  expect_identical(source_variants(indexed), source_variants(walked))
  expect_identical(source_read(indexed, 10:1, 1:n), source_read(walked, 10:1, 1:n))
  ranges <- data.frame(chromosome = c("2", "1", "1"), start = c(150, 200, 250),
                       end = c(1e9, 300, 500))
  picked <- list(indexed = bgen_genotypes(path, ranges = ranges),
                 walked = bgen_genotypes(path, index = FALSE, ranges = ranges))
  for (geno in picked) {
    expect_identical(source_variants(geno)$variant, paste0("rs", c(2:5, 8:10)))
    expect_identical(source_read(geno, 1:7, 1:n), source_read(walked, c(2:5, 8:10), 1:n))
  }
  # The file written again: the index no longer matches it.
  write_bgen(path, rev(records), n, samples = paste0("s", 1:n))
  expect_error(bgen_genotypes(path),
               paste0("the BGEN index ", path, ".bgi was made for another version of ", path,
                      ": write it again with bgen_index()"), fixed = TRUE)
})

test_that("damaged or foreign files are refused, naming the file and what to do", {
  dir <- withr::local_tempdir()
  n <- 4
  block <- probability_block(rep(2, n), rep(FALSE, n), 0, 8, rep(c(200, 55), n))
  records <- list(bgen_record("rs1", "1", 10, c("A", "G"), block),
                  bgen_record("rs2", "1", 20, c("A", "G"), block))
  good <- write_bgen(file.path(dir, "good.bgen"), records, n, samples = paste0("s", 1:n))
  bytes <- readBin(good, "raw", file.size(good))
  variant <- function(name, damage) {
    path <- file.path(dir, paste0(name, ".bgen"))
    writeBin(damage(bytes), path)
    path
  }
  # The first bytes of the second record's zlib stream.
  second <- length(bytes) - length(memCompress(block, "gzip")) + 1
  corrupt <- bytes
  corrupt[second + 0:3] <- as.raw(0xff)
  sample_file <- file.path(dir, "short.sample")
  writeLines(c("ID_1 ID_2 missing", "0 0 0", paste0("s", 1:3, " s", 1:3, " 0")), sample_file)
  cases <- list(
    truncated = list(variant("truncated", function(b) b[seq_len(length(b) - 10)]),
                     paste("ends inside variant 2 of the 2 its header announces.*truncated;",
                           "copy or write it again")),
    header = list(variant("header", function(b) b[1:10]), "fewer than a BGEN header holds"),
    magic = list(variant("magic", function(b) replace(b, 17:20, charToRaw("VCF4"))),
                 paste("is not a BGEN file: its header lacks the magic bytes 'bgen'; give the",
                       "path of a .bgen file")),
    layout = list(write_bgen(file.path(dir, "layout1.bgen"), records, n, layout = 1),
                  "is in layout 1 \\(BGEN v1.1\\), which is not read: convert it to layout 2"),
    samples = list(write_bgen(file.path(dir, "count.bgen"), records, n + 1,
                              samples = paste0("s", 1:n)),
                   paste("lists 4 sample identifiers where its header announces 5 samples:",
                         "the file is corrupt")),
    sample_file = list(list(good, sample_file),
                       paste("short.sample lists 3 samples, but the BGEN file .*good.bgen",
                             "holds 4: give the .sample file written with it")))
  for (name in names(cases)) {
    case <- cases[[name]]
    path <- if (is.list(case[[1]])) case[[1]][[1]] else case[[1]]
    sample <- if (is.list(case[[1]])) case[[1]][[2]]
    expect_error(bgen_genotypes(path, sample = sample), case[[2]], info = name)
    expect_error(bgen_genotypes(path, sample = sample), basename(path), fixed = TRUE, info = name)
  }
  # Damage inside a probability block shows when the variant is read.
  geno <- bgen_genotypes(variant("corrupt", function(b) corrupt))
  expect_identical(source_read(geno, 1, 1:n)[, 1], setNames(rep(455 / 255, n), paste0("s", 1:n)))
  expect_error(source_read(geno, 2, 1:n),
               paste("corrupt.bgen variant 'rs2' (1:20): its zlib-compressed probabilities",
                     "cannot be decompressed"),
               fixed = TRUE)
  # A file changed since it was opened.
  geno <- bgen_genotypes(good)
  writeBin(bytes[seq_len(length(bytes) - 1)], good)
  expect_error(source_read(geno, 1, 1:n), "changed since bgen_genotypes() opened it",
               fixed = TRUE)
})
