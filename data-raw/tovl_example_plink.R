# Makes inst/extdata/tovl_example.{bed,bim,fam}: the genotypes of the example
# study (data/tovl_example.rda) as a PLINK fileset, subjects "S0001" to
# "S0400", with about 1% of the calls set missing, as real files have them.
# Run from the package root: Rscript data-raw/tovl_example_plink.R
source("data-raw/write_plink.R")
load("data/tovl_example.rda")
set.seed(20261)

G <- tovl_example$G
G[sample(length(G), round(0.01 * length(G)))] <- NA
position <- 1000L * seq_len(ncol(G))
write_plink("inst/extdata/tovl_example", G, position = position)
