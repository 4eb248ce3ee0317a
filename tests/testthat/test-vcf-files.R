# VCF files as real ones hold them, written by bcftools: multi-allelic
# records split as bcftools norm splits them, reference-only, symbolic,
# FILTER and INFO records skipped as bcftools view drops them, and files
# that cannot be read refused by name before the reader is called.

skip_without_bcftools <- function() {
  skip_under_checkers()
  skip_if_not_installed("VariantAnnotation")
  skip_if(!nzchar(Sys.which("bcftools")), "no bcftools")
}

# A text VCF of 40 samples with the records `fixed` (CHROM, POS, ID, REF,
# ALT, FILTER, R2), random calls and dosages of each ALT allele (missing
# for the first sample), as `bcftools args` writes it, bgzipped and indexed.
bcftools_vcf <- function(fixed, args = "view") {
  n <- 40
  samples <- sprintf("S%02d", seq_len(n))
  dir <- tempfile("vcf")
  dir.create(dir)
  record <- function(r) {
    k <- length(strsplit(fixed$ALT[r], ",")[[1]])
    a <- matrix(sample(0:k, 2 * n, TRUE, prob = c(0.6, rep(0.4 / k, k))), 2)
    gt <- paste0(a[1, ], "/", a[2, ])
    ds <- apply(a, 2, function(x) paste(sprintf("%.2f", vapply(seq_len(k), function(j) {
      sum(x == j)
    }, 0)), collapse = ","))
    gt[1] <- "./."
    ds[1] <- paste(rep(".", k), collapse = ",")
    paste(c(fixed$CHROM[r], fixed$POS[r], fixed$ID[r], fixed$REF[r], fixed$ALT[r], ".",
            fixed$FILTER[r], sprintf("R2=%.2f", fixed$R2[r]), "GT:DS",
            paste(gt, ds, sep = ":")), collapse = "\t")
  }
  text <- file.path(dir, "text.vcf")
  writeLines(c("##fileformat=VCFv4.2", "##contig=<ID=1>", "##contig=<ID=2>",
               "##FILTER=<ID=q10,Description=\"Quality below 10\">",
               "##INFO=<ID=R2,Number=1,Type=Float,Description=\"Imputation r2\">",
               "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
               "##FORMAT=<ID=DS,Number=A,Type=Float,Description=\"Dosage\">",
               paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                       samples), collapse = "\t"),
               vapply(seq_len(nrow(fixed)), record, "")), text)
  path <- file.path(dir, "file.vcf.gz")
  status <- system2("bcftools", c(args, "-Oz", "-o", path, text), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("bcftools failed on ", text)
  system2("bcftools", c("index", "-t", path))
  path
}

real_records <- function() {
  data.frame(CHROM = c(rep("1", 7), "2"),
             POS = c(100, 200, 300, 400, 500, 600, 700, 50),
             ID = c("rs1", "rs2", "rs3", "rs4", ".", "rs6", "rs7", "rs8"),
             REF = c("A", "C", "G", "T", "G", "T", "A", "G"),
             ALT = c("G", "T,G", "A", "C", ".", "<DEL>", "C,<*>", "T"),
             FILTER = c("PASS", ".", "q10", "PASS", "PASS", "PASS", "PASS", "PASS"),
             R2 = c(0.9, 0.8, 0.9, 0.1, 0.9, 0.9, 0.7, 0.95))
}

# The file written again by bcftools from `path`, with `args`.
bcftools_again <- function(path, args) {
  out <- tempfile(fileext = ".vcf.gz")
  status <- system2("bcftools", shQuote(c(args, "-Oz", "-o", out, path)), stdout = FALSE,
                    stderr = FALSE)
  if (status != 0) stop("bcftools failed on ", path)
  system2("bcftools", c("index", "-t", out))
  out
}

# The lines of a text or compressed file.
read_text <- function(path) {
  con <- gzfile(path)
  on.exit(close(con))
  readLines(con)
}

read_all <- function(vcf) source_read(vcf, seq_along(vcf$variants), seq_along(vcf$subjects))

test_that("multi-allelic records split as bcftools norm splits them, with the skips counted", {
  skip_without_bcftools()
  set.seed(81)
  path <- bcftools_vcf(real_records())
  normed <- bcftools_again(path, c("norm", "-m", "-any"))
  expect_message(vcf <- vcf_genotypes(path), paste(
    "of 8 records, 1 multi-allelic record\\(s\\) split into biallelic variants;",
    "1 record\\(s\\) with ALT \".\" skipped; 2 symbolic ALT allele\\(s\\) skipped;",
    "1 record\\(s\\) whose FILTER is not kept skipped"))
  expect_identical(vcf$variants, c("rs1", "1:200:C:T", "1:200:C:G", "rs4", "rs7", "rs8"))
  for (field in c("GT", "DS")) {
    split <- suppressMessages(vcf_genotypes(path, field))
    reference <- suppressMessages(vcf_genotypes(normed, field))
    expect_identical(source_variants(split), source_variants(reference), info = field)
    expect_identical(read_all(split), read_all(reference), info = field)
  }
  # Skipping them instead is what bcftools view -M2 leaves.
  skipped <- suppressMessages(vcf_genotypes(path, multiallelic = "skip"))
  biallelic <- suppressMessages(vcf_genotypes(bcftools_again(path, c("view", "-M2"))))
  expect_identical(skipped$records[["multiallelic_skipped"]], 2L)
  expect_identical(read_all(skipped), read_all(biallelic))
})

test_that("FILTER and INFO keep the records bcftools view keeps", {
  skip_without_bcftools()
  set.seed(82)
  path <- bcftools_vcf(real_records())
  cases <- list(
    list(open = list(), view = c("view", "-f", "PASS,.")),
    list(open = list(filter = NULL), view = "view"),
    list(open = list(filter = "q10"), view = c("view", "-f", "q10,.")),
    list(open = list(info = list(R2 = 0.3)), view = c("view", "-f", "PASS,.", "-i", "R2>=0.3")),
    list(open = list(filter = NULL, info = list(R2 = 0.85)), view = c("view", "-i", "R2>=0.85"))
  )
  for (case in cases) {
    ours <- suppressMessages(do.call(vcf_genotypes, c(list(path, "DS"), case$open)))
    theirs <- suppressMessages(vcf_genotypes(bcftools_again(path, case$view), "DS",
                                             filter = NULL))
    label <- paste(case$view, collapse = " ")
    expect_identical(source_variants(ours), source_variants(theirs), info = label)
    expect_identical(read_all(ours), read_all(theirs), info = label)
  }
  expect_error(vcf_genotypes(path, info = list(INFO = 0.3)), "declares no INFO field INFO")
  expect_error(vcf_genotypes(path, info = 0.3), "a named list of least values")
})

test_that("files that cannot be read are refused by name before the reader is called", {
  skip_without_bcftools()
  set.seed(83)
  fixed <- real_records()[c(1, 4, 8), ]
  good <- bcftools_vcf(fixed)
  dir <- tempfile("bad")
  dir.create(dir)
  at <- function(name) file.path(dir, name)
  plain_with_index <- function() {
    path <- at("plain.vcf")
    system2("bcftools", c("view", "-Ov", "-o", path, good))
    file.copy(paste0(good, ".tbi"), paste0(path, ".tbi"))
    path
  }
  gzip_only <- function() {
    path <- at("gzip.vcf.gz")
    system(paste("bcftools view -Ov", shQuote(good), "| gzip -c >", shQuote(path)))
    path
  }
  stale_index <- function() {
    path <- at("stale.vcf.gz")
    file.copy(good, path)
    file.copy(paste0(good, ".tbi"), paste0(path, ".tbi"))
    Sys.setFileTime(paste0(path, ".tbi"), Sys.time() - 3600)
    path
  }
  # bcftools writes neither of these: the text is edited.
  twice <- function() {
    lines <- read_text(good)
    at_chrom <- startsWith(lines, "#CHROM")
    lines[at_chrom] <- sub("\tS02\t", "\tS01\t", lines[at_chrom])
    writeLines(lines, at("twice.vcf"))
    at("twice.vcf")
  }
  no_samples <- function() {
    path <- at("sites.vcf.gz")
    system2("bcftools", c("view", "-G", "-Oz", "-o", path, good))
    path
  }
  cases <- list(
    list(plain_with_index, "has an index .* but is not bgzip-compressed: compress it with bgzip"),
    list(gzip_only, "is compressed with gzip, not bgzip: recompress it"),
    list(stale_index, "is older than the VCF file .*: index it again with tabix -p vcf"),
    list(twice, "names the sample 'S01' twice: sample names must be unique"),
    list(no_samples, "has no sample columns")
  )
  for (case in cases) {
    path <- case[[1]]()
    expect_error(vcf_genotypes(path), case[[2]], info = case[[2]])
  }
  # Records without GT, under a header that declares it, fail when read.
  lines <- read_text(good)
  body <- !startsWith(lines, "#")
  lines[body] <- sub("\tGT:DS\t.*$", "", lines[body])
  lines[body] <- paste0(lines[body], "\tDS\t", paste(rep("0.5", 40), collapse = "\t"))
  writeLines(lines, at("no_gt.vcf"))
  vcf <- vcf_genotypes(at("no_gt.vcf"))
  expect_error(source_read(vcf, 1:2, 1:3), "has no GT call at variant 'rs1' for sample 'S01'")
})

test_that("a header's duplicate keys warn once, when the file is opened", {
  skip_without_bcftools()
  set.seed(84)
  lines <- read_text(bcftools_vcf(real_records()[c(1, 4), ]))
  path <- tempfile(fileext = ".vcf")
  # Two ##source lines, as files written by several programs carry.
  writeLines(append(lines, c("##source=imputation", "##source=liftover"), 1), path)
  expect_warning(vcf <- vcf_genotypes(path), "duplicate keys in header")
  expect_no_warning(read_all(vcf))
})

test_that("a scan of a bcftools VCF equals the scan of the PLINK fileset plink1.9 makes of it", {
  skip_without_bcftools()
  skip_if(!nzchar(Sys.which("plink1.9")), "no plink1.9")
  set.seed(85)
  m <- 30
  fixed <- data.frame(CHROM = "1", POS = 1000 * seq_len(m), ID = sprintf("v%02d", seq_len(m)),
                      REF = "A", ALT = "G", FILTER = "PASS", R2 = 1)
  # Two multi-allelic records, unnamed: both files name their variants
  # chromosome:position:REF:ALT.
  fixed$ALT[c(5, 17)] <- "G,T"
  fixed$ID[c(5, 17)] <- "."
  path <- bcftools_vcf(fixed, c("norm", "-m", "-any"))
  prefix <- file.path(dirname(path), "plink")
  # --keep-allele-order keeps ALT as the first allele, the one counted.
  system2("plink1.9", c("--vcf", path, "--set-missing-var-ids", "@:#:\\$1:\\$2",
                        "--keep-allele-order", "--double-id", "--make-bed", "--out", prefix,
                        "--silent"), stdout = FALSE, stderr = FALSE)
  vcf <- vcf_genotypes(path)
  plink <- plink_genotypes(prefix)
  y <- setNames(rnorm(40), vcf$subjects)
  sets <- split(seq_along(vcf$variants), rep(1:4, length.out = length(vcf$variants)))
  names(sets) <- paste0("set", names(sets))
  scans <- lapply(list(vcf = vcf, plink = plink), function(source) {
    set.seed(86)
    adaptive_test(y, source, n_null = 200, sets = sets)
  })
  expect_bitwise(scans$vcf, scans$plink)
})
