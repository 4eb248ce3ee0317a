# Meta-analyses of studies that coded their genotypes independently, against
# the pooled analysis: two studies cut from one PLINK fileset of real
# genotypes (snpStats' for.exercise) by plink1.9 with its default alleles
# (A1 each study's own minor allele); one study's kinship scaled by 2 and
# by 1/2; three studies with different allele frequencies; studies naming
# their variants by rsID and by position. Writes data-raw/meta_alignment.csv.
# Run from the package root with the package installed:
#   Rscript data-raw/meta_alignment.R

suppressPackageStartupMessages({
  library(Tovl)
  library(snpStats)
})
stopifnot(nzchar(Sys.which("plink1.9")))
set.seed(20261221)
rows <- list()
record <- function(check, quantity, value) {
  rows[[length(rows) + 1L]] <<- data.frame(check = check, quantity = quantity, value = value)
}
n_null <- 1e5

# 1. Two studies from one fileset, each written by plink1.9 with its defaults.
data("for.exercise", package = "snpStats")
snps <- snps.10[, 1:400]
info <- snp.support[colnames(snps), ]
ids <- rownames(snps)
n <- length(ids)
dir <- tempfile("meta")
dir.create(dir)
pooled <- file.path(dir, "pooled")
invisible(capture.output(write.plink(
  pooled, snps = snps, pedigree = ids, id = ids, father = rep(0, n), mother = rep(0, n),
  sex = rep(1, n), phenotype = rep(-9, n), chromosome = rep(10, ncol(snps)),
  position = info$position, allele.1 = as.character(info$A1), allele.2 = as.character(info$A2))))
halves <- list(ids[1:500], ids[501:1000])
paths <- vapply(1:2, function(k) {
  keep <- file.path(dir, sprintf("keep%d.txt", k))
  write.table(cbind(halves[[k]], halves[[k]]), keep, quote = FALSE, row.names = FALSE,
              col.names = FALSE)
  out <- file.path(dir, sprintf("study%d", k))
  system2("plink1.9", c("--bfile", pooled, "--keep", keep, "--make-bed", "--out", out),
          stdout = FALSE, stderr = FALSE)
  out
}, "")
bims <- lapply(paths, function(p) read.table(paste0(p, ".bim"), colClasses = "character"))
sets <- split(colnames(snps), sprintf("S%02d", rep(1:20, each = 20)))
# A trait carried by the variants whose minor alleles differ between the
# studies (their common alleles), in the set with most of them, weighed
# alike (Beta(1, 1)) so that those common variants count.
differ <- bims[[1]]$V2[bims[[1]]$V5 != bims[[2]]$V5]
target <- names(which.max(vapply(sets, function(s) sum(s %in% differ), 0)))
G <- as(snps, "numeric")
G_imputed <- apply(G, 2, function(g) replace(g, is.na(g), mean(g, na.rm = TRUE)))
causal <- intersect(sets[[target]], differ)
y <- setNames(drop(scale(G_imputed[, causal, drop = FALSE], scale = FALSE) %*%
                     rep(0.1, length(causal))) + rnorm(n), ids)
record("plink", "flipped variants (A1 differs between studies)", length(differ))
record("plink", "set tested", match(target, names(sets)))
studies <- lapply(paths, function(p) {
  suppressMessages(study_scores(y, plink_genotypes(p), sets = sets[target]))
})
set.seed(1)
pooled_test <- suppressMessages(adaptive_test(y, plink_genotypes(pooled), sets = sets[target],
                                              method = "simulation", n_null = n_null,
                                              beta_shape2 = 1, stopping = "none"))
# The pooled data with each study's own intercept, as the studies' null
# models have.
in_study <- data.frame(study = factor(ids %in% halves[[2]]), row.names = ids)
set.seed(1)
stratified <- suppressMessages(adaptive_test(y ~ study, plink_genotypes(pooled),
                                             data = cbind(in_study, y = y),
                                             sets = sets[target], method = "simulation",
                                             n_null = n_null, beta_shape2 = 1,
                                             stopping = "none"))
set.seed(1)
meta <- suppressMessages(adaptive_test_meta(studies, n_null = n_null, beta_shape2 = 1,
                                            stopping = "none"))
# As the studies were summed before alignment: without their alleles.
bare <- lapply(studies, function(s) lapply(s$sets, function(p) p[c("U", "V")]))
set.seed(1)
unaligned <- adaptive_test_meta(bare, n_null = n_null, weights = NULL, stopping = "none")
for (what in list(list("pooled data", pooled_test),
                  list("pooled data with a study intercept", stratified),
                  list("meta-analysis, aligned", meta),
                  list("meta-analysis, alleles ignored", unaligned))) {
  test <- what[[2]][[1]]
  record("plink", paste(what[[1]], "burden p (power 1)"), unname(test$p.value[1]))
  record("plink", paste(what[[1]], "adaptive p"), test$p.adaptive)
}
record("plink", "Monte Carlo SE of the pooled burden p",
       sqrt(pooled_test[[1]]$p.value[1] * (1 - pooled_test[[1]]$p.value[1]) / n_null))
record("plink", "Monte Carlo SE of the pooled adaptive p",
       sqrt(pooled_test[[1]]$p.adaptive * (1 - pooled_test[[1]]$p.adaptive) / n_null))

# 2. One study's kinship scaled: sibling pairs in the first half.
half <- seq_len(n) <= 500
siblings <- kronecker(diag(250), matrix(c(1, 0.5, 0.5, 1), 2))
dimnames(siblings) <- list(ids[half], ids[half])
y_related <- y
y_related[half] <- y[half] + rep(rnorm(250), each = 2)
rownames(G) <- ids
related <- lapply(c(1, 2, 0.5), function(scale) {
  study_scores(y_related[half], G[half, ], sets = sets[1:5], kinship = scale * siblings)
})
unrelated <- study_scores(y_related[!half], G[!half, ], sets = sets[1:5])
tests <- lapply(related, function(study) {
  set.seed(2)
  adaptive_test_meta(list(study, unrelated), n_null = 10000, stopping = "none")
})
record("kinship", "meta-analysis with 2K identical to K", identical(tests[[2]], tests[[1]]))
record("kinship", "meta-analysis with K/2 identical to K", identical(tests[[3]], tests[[1]]))
record("kinship", "adaptive p of the first set (K)", tests[[1]][[1]]$p.adaptive)

# 3. Three studies with different allele frequencies against the pooled data.
sizes <- c(400, 600, 500)
frequencies <- rbind(runif(30, 0.002, 0.05), runif(30, 0.01, 0.2), runif(30, 0.001, 0.1))
genotypes <- lapply(1:3, function(s) {
  g <- sapply(frequencies[s, ], function(f) rbinom(sizes[s], 2, f))
  dimnames(g) <- list(sprintf("s%d_%04d", s, seq_len(sizes[s])), sprintf("v%02d", 1:30))
  g
})
effects <- ifelse(seq_len(30) %% 3 == 0, 0.15, 0)
traits <- lapply(genotypes, function(g) setNames(drop(g %*% effects) + rnorm(nrow(g)),
                                                  rownames(g)))
three <- Map(function(t, g) study_scores(t, g, sets = list(S = colnames(g))), traits, genotypes)
all_g <- do.call(rbind, genotypes)
all_y <- unlist(traits)
names(all_y) <- rownames(all_g)
study <- factor(rep(1:3, sizes))
set.seed(3)
pooled3 <- adaptive_test(all_y, all_g, data.frame(study = study), sets = list(S = colnames(all_g)),
                         method = "simulation", coding = genotype_coding(minor_allele = FALSE),
                         n_null = n_null,
                         stopping = "none")
set.seed(3)
meta3 <- adaptive_test_meta(three, n_null = n_null, stopping = "none")
frequency <- colMeans(all_g) / 2
record("three studies", "largest |pooled-frequency weight - Beta(1,25) of pooled MAF|",
       max(abs(attr(meta3, "variants")$weight -
                 dbeta(pmin(frequency, 1 - frequency), 1, 25))))
record("three studies", "pooled data burden p", unname(pooled3[[1]]$p.value[1]))
record("three studies", "meta-analysis burden p", unname(meta3[[1]]$p.value[1]))
record("three studies", "pooled data adaptive p", pooled3[[1]]$p.adaptive)
record("three studies", "meta-analysis adaptive p", meta3[[1]]$p.adaptive)

# 4. rsIDs in one study, chr:pos in the other.
by_place <- studies[[2]]
by_place$sets <- lapply(by_place$sets, function(p) {
  place <- paste0("10:", p$variants$position)
  names(p$U) <- place
  dimnames(p$V) <- list(place, place)
  p$variants$variant <- place
  p
})
named <- tryCatch(adaptive_test_meta(list(studies[[1]], by_place), n_null = 1000),
                  error = function(e) conditionMessage(e))
record("naming", "match by name", named)
set.seed(1)
placed <- suppressMessages(adaptive_test_meta(list(studies[[1]], by_place), n_null = n_null,
                                              beta_shape2 = 1, stopping = "none",
                                              match = "position"))
record("naming", "match by position: adaptive p identical to matching by name",
       identical(placed[[1]]$p.adaptive, meta[[1]]$p.adaptive))

table <- do.call(rbind, rows)
print(table, right = FALSE)
write.csv(table, "data-raw/meta_alignment.csv", row.names = FALSE)
