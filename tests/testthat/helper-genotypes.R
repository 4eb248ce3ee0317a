# Independent readings of genotype data for the scan tests: a PLINK .bed
# decoded byte by byte, and the random streams a scan gives its sets.

# The shipped PLINK fixture, as the prefix of its three files.
example_plink <- function() file.path(system.file("extdata", package = "Tovl"), "tovl_example")

# The shipped VCF fixture: the same genotypes, bgzipped and indexed.
example_vcf <- function() system.file("extdata", "tovl_example.vcf.gz", package = "Tovl")

# The allele counts of a .bed file (variant-major mode): copies of the .bim's
# first allele, NA for a missing call; subjects x variants, named.
read_bed_reference <- function(prefix) {
  bim <- read.table(paste0(prefix, ".bim"), colClasses = "character")
  fam <- read.table(paste0(prefix, ".fam"), colClasses = "character")
  n <- nrow(fam)
  m <- nrow(bim)
  per_variant <- ceiling(n / 4)
  bytes <- readBin(paste0(prefix, ".bed"), "raw", 3 + m * per_variant)
  stopifnot(identical(bytes[1:3], as.raw(c(0x6c, 0x1b, 0x01))))
  codes <- as.integer(bytes[-(1:3)])
  # Four calls per byte from the low bits up: 0 two copies, 1 missing,
  # 2 one copy, 3 none.
  calls <- rbind(codes %% 4, codes %/% 4 %% 4, codes %/% 16 %% 4, codes %/% 64)
  calls <- matrix(calls, ncol = m)[seq_len(n), , drop = FALSE]
  matrix(c(2, NA, 1, 0)[calls + 1], n, m, dimnames = list(fam[[2]], bim[[2]]))
}

# The generator state a scan started from `seed` gives its set i.
set_stream <- function(seed, i) {
  set.seed(seed)
  scan_seed <- sample.int(.Machine$integer.max, 1L)
  kind <- RNGkind()
  on.exit(RNGkind(kind[1], kind[2], kind[3]))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(scan_seed)
  state <- .Random.seed
  for (k in seq_len(i - 1)) state <- parallel::nextRNGStream(state)
  state
}
