# Makes inst/extdata/tovl_example.vcf.gz and its tabix index .tbi: the
# genotypes of the PLINK fileset inst/extdata/tovl_example.{bed,bim,fam}
# (made by data-raw/tovl_example_plink.R) as a bgzipped VCF, with the .bim's
# variant names, chromosomes, positions and alleles, and its missing calls
# as "./.".
#
# The PLINK coding counts the .bim's first allele (A1, its fifth column), so
# here ALT = A1 and REF = A2: a GT call counts the same allele, and both
# files give the same genotypes.
#
# Run from the package root with the package installed:
#   R_LIBS=$PWD/.lib Rscript data-raw/tovl_example_vcf.R
library(Tovl)
prefix <- "inst/extdata/tovl_example"
geno <- plink_genotypes(prefix)
G <- source_read(geno, seq_along(geno$variants), seq_along(geno$subjects))
bim <- utils::read.table(paste0(prefix, ".bim"), colClasses = "character")

calls <- matrix(c("0/0", "0/1", "1/1")[G + 1], nrow(G))
calls[is.na(G)] <- "./."
records <- cbind(bim[[1]], bim[[4]], bim[[2]], bim[[6]], bim[[5]], ".", "PASS", ".", "GT",
                 t(calls))
header <- c("##fileformat=VCFv4.2",
            sprintf("##contig=<ID=%s>", unique(bim[[1]])),
            "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
            paste(c("#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT",
                    geno$subjects), collapse = "\t"))
plain <- tempfile(fileext = ".vcf")
writeLines(c(header, apply(records, 1, paste, collapse = "\t")), plain)
out <- Rsamtools::bgzip(plain, paste0(prefix, ".vcf.gz"), overwrite = TRUE)
Rsamtools::indexTabix(out, format = "vcf")
