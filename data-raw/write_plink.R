# write_plink(): writes a subjects x variants matrix of allele counts as a
# PLINK binary fileset (.bed in variant-major mode, .bim, .fam). Used by
# data-raw/tovl_example_plink.R and by the genome-scale benchmark.

# `G[i, j]` is the number of copies of the first allele of variant j (the
# .bim's fifth column, A1) carried by subject i, or NA for a missing call.
write_plink <- function(prefix, G, subjects = sprintf("S%04d", seq_len(nrow(G))),
                        variants = colnames(G), chromosome = 1L,
                        position = seq_len(ncol(G)), sex = 0L, trait = -9) {
  stopifnot(is.matrix(G), all(is.na(G) | G %in% 0:2), !anyDuplicated(variants))
  # Two bits per call, four subjects per byte from the low bits up; the codes
  # are 00 two copies of A1, 10 one copy, 11 none, 01 missing.
  code <- ifelse(is.na(G), 1L, c(3L, 2L, 0L)[G + 1L])
  per_variant <- ceiling(nrow(G) / 4) * 4
  padded <- rbind(code, matrix(0L, per_variant - nrow(G), ncol(G)))
  quads <- matrix(padded, nrow = 4L)
  bytes <- quads[1L, ] + 4L * quads[2L, ] + 16L * quads[3L, ] + 64L * quads[4L, ]
  con <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01, bytes)), con)
  close(con)
  utils::write.table(data.frame(chromosome, variants, 0L, position, "A", "G"),
                     paste0(prefix, ".bim"), sep = "\t", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  utils::write.table(data.frame(subjects, subjects, 0L, 0L, sex, trait),
                     paste0(prefix, ".fam"), sep = " ", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  invisible(prefix)
}
