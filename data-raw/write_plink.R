# Writing PLINK binary filesets (.bed in variant-major mode, .bim, .fam)
# from matrices of allele counts; used by data-raw/tovl_example_plink.R and
# by the genome-scale benchmark, which writes its .bed a block at a time.

# The .bed bytes of `G` (subjects x variants): `G[i, j]` is the number of
# copies of the first allele of variant j (the .bim's fifth column, A1)
# carried by subject i, or NA for a missing call.
bed_bytes <- function(G) {
  stopifnot(is.matrix(G), all(is.na(G) | G %in% 0:2))
  # Two bits per call, four subjects per byte from the low bits up; the codes
  # are 0 two copies of A1, 2 one copy, 3 none, 1 missing.
  code <- c(3L, 2L, 0L)[G + 1L]
  code[is.na(code)] <- 1L
  per_variant <- ceiling(nrow(G) / 4) * 4
  padded <- rbind(matrix(code, nrow(G)), matrix(0L, per_variant - nrow(G), ncol(G)))
  quads <- matrix(padded, nrow = 4L)
  as.raw(quads[1L, ] + 4L * quads[2L, ] + 16L * quads[3L, ] + 64L * quads[4L, ])
}

# The first bytes of every variant-major .bed file.
bed_magic <- as.raw(c(0x6c, 0x1b, 0x01))

# The .bim and .fam files of a fileset.
write_plink_lists <- function(prefix, variants, subjects, chromosome = 1L,
                              position = seq_along(variants), sex = 0L, trait = -9) {
  stopifnot(!anyDuplicated(variants), !anyDuplicated(subjects))
  utils::write.table(data.frame(chromosome, variants, 0L, position, "A", "G"),
                     paste0(prefix, ".bim"), sep = "\t", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  utils::write.table(data.frame(subjects, subjects, 0L, 0L, sex, trait),
                     paste0(prefix, ".fam"), sep = " ", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
}

# A .bed of n subjects and m variants drawn `block` variants at a time
# (frequencies uniform on 0.01 to 0.4, 0.5% of the calls missing), so that
# a biobank-wide file never sits in memory whole.
write_random_bed <- function(path, n, m, block = 200) {
  bed <- file(path, "wb")
  on.exit(close(bed))
  writeBin(bed_magic, bed)
  for (columns in split(seq_len(m), ceiling(seq_len(m) / block))) {
    G <- vapply(stats::runif(length(columns), 0.01, 0.4), function(p) stats::rbinom(n, 2, p),
                integer(n))
    G[sample(length(G), round(0.005 * length(G)))] <- NA
    writeBin(bed_bytes(G), bed)
  }
}

# A whole fileset from one matrix.
write_plink <- function(prefix, G, subjects = sprintf("S%04d", seq_len(nrow(G))),
                        variants = colnames(G), ...) {
  writeBin(c(bed_magic, bed_bytes(G)), paste0(prefix, ".bed"))
  write_plink_lists(prefix, variants, subjects, ...)
  invisible(prefix)
}
