# BGEN files for the reader's tests, written and read here in plain R: a
# writer of records from their stored probability values, an independent
# decoder of a file's dosages, a rewrite of a file with its blocks
# recompressed by the zstd tool, and files exported by Debian's plink2.

bgen_u16 <- function(x) writeBin(as.integer(x), raw(), size = 2, endian = "little")
bgen_u32 <- function(x) {
  # Through doubles, so values up to 2^32 - 1 fit.
  x <- as.numeric(x)
  as.raw(c(x %% 256, x %/% 256 %% 256, x %/% 65536 %% 256, x %/% 16777216 %% 256))
}
bgen_text16 <- function(s) c(bgen_u16(nchar(s, "bytes")), charToRaw(s))
bgen_text32 <- function(s) c(bgen_u32(nchar(s, "bytes")), charToRaw(s))

# The values (whole numbers below 2^bits) packed `bits` each, least
# significant bit first, into bytes.
pack_values <- function(values, bits) {
  if (length(values) == 0) return(raw())
  b <- as.vector(outer(2^(seq_len(bits) - 1), values, function(p, v) (v %/% p) %% 2))
  b <- c(b, rep(0, (-length(b)) %% 8))
  packBits(as.raw(b), "raw")
}

# The uncompressed probability block of one biallelic record of n samples:
# `ploidy` and `missing` per sample, `values` the stored values in order
# (per sample: ploidy of them for two alleles, phased or not).
probability_block <- function(ploidy, missing, phased, bits, values,
                              n_alleles = 2, n = length(ploidy)) {
  c(bgen_u32(n), bgen_u16(n_alleles), as.raw(c(min(ploidy), max(ploidy))),
    as.raw(ploidy + 128 * missing), as.raw(c(phased, bits)), pack_values(values, bits))
}

# One record's bytes: its fields and its probability block, compressed by
# `compression` (0 none, 1 zlib, 2 zstd).
bgen_record <- function(rsid, chromosome, position, alleles, block, compression = 1, id = "") {
  fields <- c(bgen_text16(id), bgen_text16(rsid), bgen_text16(chromosome), bgen_u32(position),
              bgen_u16(length(alleles)), unlist(lapply(alleles, bgen_text32)))
  stored <- switch(compression + 1, block, memCompress(block, "gzip"), zstd_compress(block))
  if (compression > 0) stored <- c(bgen_u32(length(block)), stored)
  c(fields, bgen_u32(length(stored)), stored)
}

# A whole file: header (layout 2 unless told), sample block when `samples`,
# then the records (a list of raw vectors).
write_bgen <- function(path, records, n_samples, samples = NULL, compression = 1,
                       layout = 2, magic = "bgen") {
  flags <- compression + 4 * layout + if (is.null(samples)) 0 else 2^31
  header <- c(bgen_u32(20), bgen_u32(length(records)), bgen_u32(n_samples), charToRaw(magic),
              bgen_u32(flags))
  ids <- if (is.null(samples)) {
    raw()
  } else {
    body <- unlist(lapply(samples, bgen_text16))
    c(bgen_u32(8 + length(body)), bgen_u32(length(samples)), body)
  }
  writeBin(c(bgen_u32(length(header) + length(ids)), header, ids, unlist(records)), path)
  path
}

# The bytes the zstd tool makes of `bytes` with `options` ("-c" compresses,
# "-d -c" decompresses).
zstd_tool <- function(bytes, options) {
  from <- tempfile()
  on.exit(unlink(from))
  writeBin(bytes, from)
  con <- pipe(paste("zstd -q", options, shQuote(from)), "rb")
  on.exit(close(con), add = TRUE)
  out <- raw()
  repeat {
    piece <- readBin(con, "raw", 1e6)
    if (length(piece) == 0) break
    out <- c(out, piece)
  }
  out
}
zstd_compress <- function(bytes) zstd_tool(bytes, "-c")
zstd_decompress <- function(bytes) zstd_tool(bytes, "-d -c")

# A file read in plain R: its flags and records (fields, bytes before the
# probability block, the uncompressed block).
parse_bgen <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  u32 <- function(at) sum(as.numeric(bytes[at + 0:3]) * 256^(0:3))
  u16 <- function(at) sum(as.numeric(bytes[at + 0:1]) * 256^(0:1))
  first <- u32(1) + 4
  n_variants <- u32(9)
  n <- u32(13)
  flags <- u32(u32(5) + 1)
  compression <- flags %% 4
  at <- first + 1
  records <- vector("list", n_variants)
  for (k in seq_len(n_variants)) {
    begin <- at
    text <- function(length) {
      s <- rawToChar(bytes[at + seq_len(length) - 1])
      at <<- at + length
      s
    }
    fields <- list()
    for (f in c("id", "rsid", "chromosome")) {
      length <- u16(at)
      at <- at + 2
      fields[[f]] <- if (length > 0) text(length) else ""
    }
    fields$position <- u32(at)
    n_alleles <- u16(at + 4)
    at <- at + 6
    fields$alleles <- character(n_alleles)
    for (a in seq_len(n_alleles)) {
      length <- u32(at)
      at <- at + 4
      fields$alleles[a] <- text(length)
    }
    stored <- u32(at)
    head <- bytes[begin:(at - 1)]
    payload <- bytes[at + 4 + seq_len(stored) - 1]
    at <- at + 4 + stored
    block <- switch(compression + 1, payload, memDecompress(payload[-(1:4)], "gzip"),
                    zstd_decompress(payload[-(1:4)]))
    records[[k]] <- c(fields, list(head = head, block = block))
  }
  list(first = bytes[seq_len(first)], n = n, compression = compression, records = records)
}

# The dosages of the first allele of every record (samples x variants),
# decoded from the stored values: 2 P(AA) + P(AB) unphased diploid, P(A)
# haploid, the sum of the haplotypes' P(A) phased, over 2^bits - 1 once;
# of the second allele, ploidy less those, over 2^bits - 1 once.
read_bgen_reference <- function(path, counted = "first") {
  parsed <- parse_bgen(path)
  n <- parsed$n
  columns <- lapply(parsed$records, function(r) {
    b <- r$block
    ploidy <- as.integer(b[9:(8 + n)])
    missing <- ploidy >= 128
    ploidy <- ploidy %% 64
    phased <- as.integer(b[9 + n])
    bits <- as.integer(b[10 + n])
    stream <- as.integer(rawToBits(b[-seq_len(10 + n)]))
    values <- colSums(matrix(stream[seq_len(bits * sum(ploidy))], bits) * 2^(seq_len(bits) - 1))
    top <- 2^bits - 1
    owner <- rep(seq_len(n), ploidy)
    place <- sequence(ploidy)
    first <- if (phased == 1) {
      tapply(values, factor(owner, levels = seq_len(n)), sum)
    } else {
      weight <- ifelse(ploidy[owner] == 2 & place == 1, 2, 1)
      tapply(values * weight, factor(owner, levels = seq_len(n)), sum)
    }
    first <- as.numeric(first)
    d <- if (counted == "first") first / top else (ploidy * top - first) / top
    d[missing] <- NA
    d
  })
  g <- do.call(cbind, columns)
  colnames(g) <- vapply(parsed$records, function(r) r$rsid, "")
  g
}

# The file at `from` rewritten at `to` with every block compressed by zstd.
recompress_zstd <- function(from, to) {
  parsed <- parse_bgen(from)
  first <- parsed$first
  flags_at <- sum(as.numeric(first[5:8]) * 256^(0:3)) + 1
  flags <- sum(as.numeric(first[flags_at + 0:3]) * 256^(0:3))
  first[flags_at + 0:3] <- bgen_u32(flags - flags %% 4 + 2)
  records <- lapply(parsed$records, function(r) {
    stored <- c(bgen_u32(length(r$block)), zstd_compress(r$block))
    c(r$head, bgen_u32(length(stored)), stored)
  })
  writeBin(c(first, unlist(records)), to)
  to
}

# plink2 run with `args` in `dir`; stops with its log when it fails.
run_plink2 <- function(dir, args) {
  out <- suppressWarnings(system2("plink2", c(args, "--threads", "1"), stdout = TRUE,
                                  stderr = TRUE))
  if (!is.null(attr(out, "status"))) stop("plink2 failed:\n", paste(out, collapse = "\n"))
  invisible(out)
}

# The dosages plink2 reads from a BGEN file, through its --export A: a
# samples x variants matrix of the counts of each variant's first allele.
plink2_dosages <- function(bgen, sample) {
  dir <- tempfile("plink2")
  dir.create(dir)
  run_plink2(dir, c("--bgen", bgen, "ref-first", "--sample", sample, "--export", "A",
                    "--out", file.path(dir, "raw")))
  raw <- read.table(file.path(dir, "raw.raw"), header = TRUE, check.names = FALSE)
  g <- as.matrix(raw[, -(1:6)])
  rownames(g) <- raw$IID
  # With ref-first the first allele is REF; the column names the allele
  # counted, ALT, after an underscore.
  parsed <- parse_bgen(bgen)
  first <- vapply(parsed$records, function(r) r$alleles[1], "")
  counted <- sub("^.*_", "", colnames(g))
  g[, counted != first] <- 2 - g[, counted != first]
  colnames(g) <- sub("_[^_]*$", "", colnames(g))
  g
}
