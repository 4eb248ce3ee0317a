# PLINK 1.9 filesets of random genotypes written by plink1.9 itself, for the
# checks of plink_genotypes() against what PLINK reads (shared with
# data-raw/plink_small_filesets.R).

# The prefix of a fileset of `n` subjects and `m` variants of allele
# frequencies drawn below 0.5, some calls missing, written by plink1.9 from
# a .ped text; `a1` "minor" is PLINK's default first allele, "major" sets
# the major allele first (--a1-allele).
plink_written_fileset <- function(n, m, a1 = c("minor", "major"), dir = tempfile("plink")) {
  a1 <- match.arg(a1)
  dir.create(dir, showWarnings = FALSE)
  text <- file.path(dir, "text")
  f <- runif(m, 0.01, 0.5)
  copies <- matrix(rbinom(n * m, 2, rep(f, each = n)), n)
  copies[runif(n * m) < 0.02] <- NA
  # Two alleles per call: G the minor allele, A the major one.
  first <- ifelse(is.na(copies), "0", ifelse(copies >= 1, "G", "A"))
  second <- ifelse(is.na(copies), "0", ifelse(copies == 2, "G", "A"))
  calls <- matrix(paste(first, second), n)
  writeLines(paste(sprintf("F%d S%d 0 0 0 -9", seq_len(n), seq_len(n)),
                   apply(calls, 1, paste, collapse = " ")), paste0(text, ".ped"))
  writeLines(sprintf("1 v%d 0 %d", seq_len(m), 100 * seq_len(m)), paste0(text, ".map"))
  prefix <- file.path(dir, "fileset")
  args <- c("--file", text, "--make-bed", "--out", prefix, "--allow-no-sex", "--silent")
  if (a1 == "major") {
    writeLines(paste0("v", seq_len(m), " A"), file.path(dir, "major"))
    args <- c(args, "--a1-allele", file.path(dir, "major"))
  }
  status <- system2("plink1.9", args, stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("plink1.9 could not write the fileset in ", dir)
  prefix
}
