# Sets from the genome: windows, gene ranges (a data frame or BED file) with
# flanks, PLINK .set files and group files with annotation masks, each the
# list a scan takes, against a direct computation from the positions.

# A source of 12 variants on two chromosomes at known positions.
sets_source <- function() {
  set.seed(91)
  G <- matrix(rbinom(80 * 12, 2, 0.3), 80,
              dimnames = list(sprintf("s%02d", 1:80), sprintf("v%02d", 1:12)))
  matrix_genotypes(G, chromosome = rep(c("1", "2"), c(8, 4)),
                   position = c(100, 150, 900, 1000, 1001, 2500, 2600, 5000,
                                10, 20, 3000, 3010))
}

test_that("windows hold the variants within width of each start, every step", {
  source <- sets_source()
  variants <- source_variants(source)
  expected <- list()
  for (chromosome in c("1", "2")) {
    on <- variants[variants$chromosome == chromosome, ]
    for (start in seq(min(on$position), max(on$position), by = 500)) {
      inside <- on$variant[on$position >= start & on$position <= start + 999]
      name <- sprintf("%s:%d-%d", chromosome, start, start + 999)
      previous <- if (length(expected)) expected[[length(expected)]]
      if (length(inside) >= 2 && !identical(inside, previous)) {
        expected[[name]] <- inside
      }
    }
  }
  got <- window_sets(source, width = 1000, step = 500, min_variants = 2)
  expect_identical(got, expected)
  expect_identical(got[["1:100-1099"]], c("v01", "v02", "v03", "v04", "v05"))
  expect_error(window_sets(source, width = 0), "width must be one positive number")
  expect_error(window_sets(matrix_genotypes(matrix(0, 2, 2)), 10),
               "need the chromosome and position of every variant")
})

test_that("gene ranges from a data frame or a BED file take their flanks", {
  source <- sets_source()
  genes <- data.frame(set = c("A", "B", "C", "A"), chromosome = c("1", "1", "2", "2"),
                      start = c(120, 2500, 3000, 15), end = c(950, 2500, 3005, 25))
  expected <- list(A = c("v02", "v03", "v10"), B = "v06", C = "v11")
  expect_identical(range_sets(source, genes), expected)
  flanked <- range_sets(source, genes, flank = 100)
  expect_identical(flanked$A, c("v01", "v02", "v03", "v04", "v05", "v09", "v10"))
  expect_identical(flanked$B, c("v06", "v07"))
  # The same ranges as a BED file: 0-based starts, with a track line.
  bed <- tempfile(fileext = ".bed")
  writeLines(c("track name=genes", sprintf("%s\t%d\t%d\t%s", genes$chromosome, genes$start - 1,
                                           genes$end, genes$set)), bed)
  expect_identical(range_sets(source, bed), expected)
  expect_error(range_sets(source, genes[, 1:3]), "columns set, chromosome, start, end")
})

test_that("PLINK .set files and group files with annotation masks give their sets", {
  source <- sets_source()
  set_file <- tempfile(fileext = ".set")
  writeLines(c("G1", "v03", "v01", "rs_absent", "END", "", "G2 v12 v11 END"), set_file)
  expect_identical(plink_sets(source, set_file), list(G1 = c("v03", "v01"), G2 = c("v12", "v11")))
  writeLines(c("G1", "v03"), set_file)
  expect_error(plink_sets(source, set_file), "must end each set with END")
  groups <- tempfile()
  writeLines(c("variant set annotation", "v01 G1 LoF", "v02 G1 missense", "v03 G1 synonymous",
               "v09 G2 missense", "v10 G2 missense", "v99 G2 LoF"), groups)
  masks <- list(lof = "LoF", missense_lof = c("missense", "LoF"))
  expect_identical(group_sets(source, groups, masks),
                   list(`G1:lof` = "v01", `G1:missense_lof` = c("v01", "v02"),
                        `G2:missense_lof` = c("v09", "v10")))
  expect_identical(group_sets(source, groups), list(G1 = c("v01", "v02", "v03"),
                                                    G2 = c("v09", "v10")))
  expect_error(group_sets(source, groups, masks = "LoF"), "masks must be NULL or a named list")
})

test_that("built sets scan as the lists they are", {
  skip_under_checkers()
  prefix <- example_plink()
  geno <- plink_genotypes(prefix)
  y <- setNames(tovl_example$y, geno$subjects)
  windows <- window_sets(geno, width = 6000, step = 3000, min_variants = 2)
  expect_gt(length(windows), 2)
  set.seed(92)
  built <- adaptive_test(y, geno, n_null = 200, sets = windows)
  set.seed(92)
  listed <- adaptive_test(y, geno, n_null = 200, sets = lapply(windows, unname))
  expect_bitwise(built, listed)
  expect_identical(as.data.frame(built)$set, names(windows))
})
