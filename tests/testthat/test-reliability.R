# Inputs that once gave wrong results or hung: PLINK filesets that do not
# match, changed or are not files, and settings at their extremes. Each is
# refused with a message naming what is wrong, or gives the result of the
# input it amounts to.

# A copy of the shipped fileset in a fresh folder, as its prefix.
plink_copy <- function() {
  dir <- tempfile("plink")
  dir.create(dir)
  file.copy(paste0(example_plink(), c(".bed", ".bim", ".fam")), dir)
  file.path(normalizePath(dir), "tovl_example")
}

# The copy cut to its first 398 subjects, as a writer pads them: the bytes
# per variant stay 100, the two last calls of each variant become zero bits.
plink_398 <- function() {
  prefix <- plink_copy()
  bed <- readBin(paste0(prefix, ".bed"), "raw", 3 + 24 * 100)
  last <- 3 + 100 * seq_len(24)
  bed[last] <- bed[last] & as.raw(0x0f)
  writeBin(bed, paste0(prefix, ".bed"))
  fam <- readLines(paste0(prefix, ".fam"))
  writeLines(fam[1:398], paste0(prefix, ".fam"))
  prefix
}

edit_lines <- function(path, edit, ...) writeLines(edit(readLines(path), ...), path)

edit_bytes <- function(path, at, value) {
  bytes <- readBin(path, "raw", file.size(path))
  bytes[at] <- as.raw(value)
  writeBin(bytes, path)
}

test_that("a fileset whose files do not match, or are not files, is refused by name", {
  skip_if_not_installed("snpStats")
  cases <- list(
    short_fam = list(make = function(p) edit_lines(paste0(p, ".fam"), head, n = 396),
                     file = ".bed", says = "call for 3 + 24 x ceiling(396 / 4) = 2379 bytes"),
    long_fam = list(make = function(p) {
      edit_lines(paste0(p, ".fam"), function(x) c(x, "X X 0 0 0 -9"))
    },
                    file = ".bed", says = "(401 subjects) call for"),
    short_bim = list(make = function(p) edit_lines(paste0(p, ".bim"), head, n = 23),
                     file = ".bed", says = "(23 variants)"),
    sparse_bed = list(make = function(p) {
      con <- file(paste0(p, ".bed"), "r+b")
      seek(con, 2^32 + 10, rw = "write")
      writeBin(as.raw(0), con)
      close(con)
    }, file = ".bed", says = "has 4294967307 bytes"),
    mode_2 = list(make = function(p) edit_bytes(paste0(p, ".bed"), 3, 0x02),
                  file = ".bed", says = "is in mode 0x02: only variant-major"),
    magic = list(make = function(p) edit_bytes(paste0(p, ".bed"), 1, 0x00),
                 file = ".bed", says = "does not begin with the bytes 0x6c 0x1b"),
    ragged_bim = list(make = function(p) edit_lines(paste0(p, ".bim"), function(x) {
      x[3] <- "1 v3 0"
      x
    }), file = ".bim", says = "cannot read PLINK file"),
    fifo_bed = list(make = function(p) {
      unlink(paste0(p, ".bed"))
      system(paste("mkfifo", shQuote(paste0(p, ".bed"))))
    }, file = ".bed", says = "is empty or not a regular file (a pipe or a device)"),
    fifo_bim = list(make = function(p) {
      unlink(paste0(p, ".bim"))
      system(paste("mkfifo", shQuote(paste0(p, ".bim"))))
    }, file = ".bim", says = "not a regular file"),
    directory_fam = list(make = function(p) {
      unlink(paste0(p, ".fam"))
      dir.create(paste0(p, ".fam"))
    }, file = ".fam", says = "is a directory"),
    text_position = list(make = function(p) edit_lines(paste0(p, ".bim"), function(x) {
      x[5] <- sub("^(\\S+\\s+\\S+\\s+\\S+\\s+)\\S+", "\\1chr1:500", x[5])
      x
    }), file = ".bim", says = "has the position 'chr1:500' on line 5"),
    fam_header = list(make = function(p) {
      edit_lines(paste0(p, ".fam"), function(x) c("FID IID PAT MAT SEX PHENOTYPE", x[-400]))
    }, file = ".fam", says = "begins with a header line (FID IID PAT MAT SEX PHENOTYPE)")
  )
  for (name in names(cases)) {
    prefix <- plink_copy()
    cases[[name]]$make(prefix)
    e <- tryCatch(plink_genotypes(prefix), error = function(e) e)
    expect_s3_class(e, "error")
    expect_true(grepl(paste0(prefix, cases[[name]]$file), conditionMessage(e), fixed = TRUE) &&
                  grepl(cases[[name]]$says, conditionMessage(e), fixed = TRUE),
                info = paste(name, conditionMessage(e)))
  }
})

test_that("a .fam one subject off, with the .bed size unchanged, is refused by its padding", {
  skip_if_not_installed("snpStats")
  prefix <- plink_398()
  # The cut fileset itself is sound and reads as the first 398 subjects.
  geno <- plink_genotypes(prefix)
  expect_identical(source_read(geno, 1:24, 1:398),
                   read_bed_reference(example_plink())[1:398, ])
  edit_lines(paste0(prefix, ".fam"), function(x) c(x, "X X 0 0 0 -9"))
  expect_error(plink_genotypes(prefix),
               paste0(prefix, ".bed reads the last subject of ", prefix, ".fam as padding"),
               fixed = TRUE)
  edit_lines(paste0(prefix, ".fam"), head, n = 397)
  expect_error(plink_genotypes(prefix),
               paste0(prefix, ".bed holds calls past the last of the 397 subjects"), fixed = TRUE)
})

test_that("small filesets written by plink1.9 all open; one .fam line too many does not", {
  skip_under_checkers()
  skip_if(!nzchar(Sys.which("plink1.9")), "no plink1.9")
  # 38 filesets of 2 to 12 variants for each size and first allele: the
  # major allele first makes a subject with code 0 everywhere common.
  set.seed(71)
  refused <- character()
  for (n in c(2, 3, 5, 101)) for (a1 in c("minor", "major")) for (i in 1:38) {
    prefix <- plink_written_fileset(n, sample(2:12, 1), a1)
    e <- tryCatch(plink_genotypes(prefix), error = conditionMessage)
    if (is.character(e)) refused <- c(refused, paste(n, a1, i, e))
    unlink(dirname(prefix), recursive = TRUE)
  }
  expect_identical(refused, character())
  # A subject too many on 102 real ones keeps the size and is told by its
  # padding; on 100 the size tells.
  long <- function(n) {
    prefix <- plink_written_fileset(n, 60)
    edit_lines(paste0(prefix, ".fam"), function(x) c(x, "X X 0 0 0 -9"))
    tryCatch(plink_genotypes(prefix), error = conditionMessage)
  }
  expect_match(long(102), "fileset.fam as padding", fixed = TRUE)
  expect_match(long(100), "(101 subjects) call for", fixed = TRUE)
})

test_that("the checks of a .fam's subject count read the variants past the first piece", {
  # 3998 subjects in 1000 bytes per variant, 300 variants: the checks decode
  # 262 variants at a time. Variant 290 alone sets bits past subject 3998.
  set.seed(61)
  dir <- tempfile("plink")
  dir.create(dir)
  prefix <- file.path(dir, "pieces")
  bytes <- matrix(as.raw(sample(0:255, 300 * 1000, replace = TRUE)), 1000)
  bytes[1000, ] <- bytes[1000, ] & as.raw(0x0f)
  clean <- bytes
  bytes[1000, 290] <- bytes[1000, 290] | as.raw(0x30)
  writeLines(sprintf("1 v%03d 0 %d A G", 1:300, 1:300), paste0(prefix, ".bim"))
  cases <- list(
    list(bed = bytes, n = 3998, says = "holds calls past the last of the 3998 subjects"),
    # There a subject 3999 has a call of its own, so it is no padding.
    list(bed = bytes, n = 3999, says = NULL),
    list(bed = clean, n = 3999, says = "reads the last subject")
  )
  for (case in cases) {
    writeBin(c(as.raw(c(0x6c, 0x1b, 0x01)), case$bed), paste0(prefix, ".bed"))
    writeLines(sprintf("S%d S%d 0 0 0 -9", seq_len(case$n), seq_len(case$n)),
               paste0(prefix, ".fam"))
    if (is.null(case$says)) {
      expect_s3_class(plink_genotypes(prefix), "tovl_plink")
    } else {
      expect_error(plink_genotypes(prefix), case$says, fixed = TRUE)
    }
  }
})

test_that("a fileset changed or removed after it was opened is refused before it is read", {
  skip_if_not_installed("snpStats")
  set.seed(5)
  y <- stats::setNames(rnorm(400), sprintf("S%04d", 1:400))
  changes <- list(
    rewritten_bim = function(p) {
      edit_lines(paste0(p, ".bim"), identity)
      Sys.setFileTime(paste0(p, ".bim"), Sys.time() + 10)
      ".bim"
    },
    appended_bed = function(p) {
      cat("x", file = paste0(p, ".bed"), append = TRUE)
      ".bed"
    },
    removed_fam = function(p) {
      unlink(paste0(p, ".fam"))
      ".fam"
    }
  )
  for (name in names(changes)) {
    prefix <- plink_copy()
    geno <- plink_genotypes(prefix)
    says <- paste0(prefix, changes[[name]](prefix), " changed since plink_genotypes() opened it")
    expect_error(source_read(geno, 1:2, 1:3), says, fixed = TRUE, info = name)
    expect_error(adaptive_test(y, geno, n_null = 20, sets = list(a = 1:2)), says, fixed = TRUE,
                 info = name)
  }
})

test_that("settings at their extremes give results or errors naming them", {
  set.seed(41)
  G <- matrix(rbinom(60 * 6, 2, 0.3), 60, 6, dimnames = list(NULL, paste0("v", 1:6)))
  G[, 3] <- 0
  y <- rnorm(60)
  run <- function(...) {
    set.seed(7)
    suppressWarnings(adaptive_test(y, G, n_null = 50, ...))
  }
  # A monomorphic variant weighs nothing: a set with it has the p-values of
  # the set without it (the same stream), and alone it is a result of mac 0.
  beta <- run(sets = list(a = 1:3, b = 3), weights = "beta", beta_shape1 = 0.5,
                 filters = variant_filters(mac = 0))
  without <- run(sets = list(a = 1:2, b = 3), weights = "beta", beta_shape1 = 0.5,
                 filters = variant_filters(mac = 0))
  expect_bitwise(beta$a[c("p.value", "p.adaptive")], without$a[c("p.value", "p.adaptive")])
  expect_identical(beta$b$mac, 0)
  expect_true(all(beta$b$p.value == 1))
  # Rounds past 32-bit totals end at n_null.
  huge <- run(sets = list(a = 1:2), stopping = early_stopping(hits = 1e9, first_round = 10,
                                                              growth = 2^31 - 1))
  expect_identical(as.data.frame(huge)$n_null, 50L)
  # A null set under the largest n_null stops early.
  set.seed(7)
  deep <- adaptive_test(y, G, n_null = 2^31 - 1, sets = list(a = 4:6))
  expect_lt(as.data.frame(deep)$n_null, 1e6)
  refused <- list(
    list(args = list(sets = list(a = 1:2),
                     stopping = structure(list(hits = 1L, first_round = 0L, growth = 10L),
                                          class = "tovl_stopping")),
         says = "first_round must be at least 1"),
    list(args = list(sets = list(a = 1:2),
                     stopping = structure(list(hits = 1L, first_round = 10L, growth = 1L),
                                          class = "tovl_stopping")),
         says = "growth must be at least 2"),
    list(args = list(sets = data.frame(set = c("a", NA), variant = c("v1", "v2"))),
         says = "sets has a missing set name in row 2 (variant 'v2')"),
    list(args = list(sets = list(a = 1:2), timeout = -1),
         says = "timeout must be NULL or a positive number of seconds")
  )
  for (case in refused) {
    expect_error(do.call(run, case$args), case$says, fixed = TRUE)
  }
  names_refused <- list(c("v1", "v1"), c("v1", NA))
  for (bad in names_refused) {
    G2 <- G
    colnames(G2)[1:2] <- bad
    expect_error(adaptive_test(y, G2, n_null = 50, sets = list(a = "v1")), "colnames(G) ",
                 fixed = TRUE)
  }
})

test_that("TOVL_NUM_THREADS takes decimal digits with blanks around them", {
  old <- options(Tovl.threads = NULL)
  on.exit({
    options(old)
    Sys.unsetenv("TOVL_NUM_THREADS")
  })
  run <- function() {
    set.seed(3)
    simulate_null(diag(5), 1:2, 200)
  }
  Sys.setenv(TOVL_NUM_THREADS = "1")
  single <- run()
  for (value in c(" 2", "2 ", "\t2\t")) {
    Sys.setenv(TOVL_NUM_THREADS = value)
    expect_bitwise(run(), single)
  }
  for (value in c("0x4", "1e1", "+2", " ")) {
    Sys.setenv(TOVL_NUM_THREADS = value)
    expect_error(run(), "environment variable TOVL_NUM_THREADS must be a whole number",
                 fixed = TRUE, info = value)
  }
  # A number as text is no number for the option, whatever its blanks.
  Sys.unsetenv("TOVL_NUM_THREADS")
  options(Tovl.threads = "2")
  expect_error(run(), "options(Tovl.threads) must be a whole number", fixed = TRUE)
})
