# How often plink_genotypes() refuses small intact filesets written by
# plink1.9, and how often it tells a .fam with one subject too many (the .bed
# size unchanged) by its padding: 300 filesets per row, seeded. Writes
# data-raw/plink_small_filesets.csv. Run from the package root with the
# package installed: Rscript data-raw/plink_small_filesets.R
library(Tovl)
source("tests/testthat/helper-plink.R")
set.seed(2032)
rows <- list()
for (n in c(2, 3, 5, 101)) for (a1 in c("minor", "major")) for (m in c(5, 50)) {
  refused <- told <- 0
  for (i in 1:300) {
    prefix <- plink_written_fileset(n, sample(seq(2, 2 * m), 1), a1)
    if (inherits(try(plink_genotypes(prefix), silent = TRUE), "try-error")) refused <- refused + 1
    # One line more: only a count of n + 1 = 1 (mod 4) changes the size.
    fam <- paste0(prefix, ".fam")
    writeLines(c(readLines(fam), "X X 0 0 0 -9"), fam)
    if (inherits(try(plink_genotypes(prefix), silent = TRUE), "try-error")) told <- told + 1
    unlink(dirname(prefix), recursive = TRUE)
  }
  rows[[length(rows) + 1L]] <- data.frame(n = n, a1 = a1, mean_variants = m + 1,
                                          filesets = 300, intact_refused = refused,
                                          one_more_refused = told)
}
result <- do.call(rbind, rows)
print(result)
utils::write.csv(result, "data-raw/plink_small_filesets.csv", row.names = FALSE)
