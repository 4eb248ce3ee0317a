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
# The second study's trait is noisier, so the studies' residual variances
# differ, as they do between cohorts.
y <- setNames(drop(scale(G_imputed[, causal, drop = FALSE], scale = FALSE) %*%
                     rep(0.15, length(causal))) + rnorm(n, sd = rep(c(1, 1.3), each = n / 2)),
              ids)
record("plink", "flipped variants (A1 differs between studies)", length(differ))
record("plink", "set tested", match(target, names(sets)))
studies <- lapply(paths, function(p) {
  suppressMessages(study_scores(y, plink_genotypes(p), sets = sets[target]))
})
halves_rows <- split(seq_len(n), rep(1:2, each = 500))
residual_sd <- vapply(halves_rows, function(rows) sd(y[rows]), 0)
record("plink", "residual variance of study 1", residual_sd[1]^2)
record("plink", "residual variance of study 2", residual_sd[2]^2)

# The pooled analyses, each from the same seed: the pooled data; with a
# study intercept (one residual variance); and under the studies' own null
# models (each study's intercept, imputation and residual variance: its
# trait and genotypes divided by its residual SD), the analysis the sum of
# the studies' scores is.
G <- as(snps, "numeric")
rownames(G) <- ids
frequency <- colSums(G, na.rm = TRUE) / (2 * colSums(!is.na(G)))
G[, frequency > 0.5] <- 2 - G[, frequency > 0.5]
beta_weights <- dbeta(pmin(frequency, 1 - frequency), 1, 25)
scaled <- do.call(rbind, Map(function(rows, s) {
  apply(G[rows, ], 2, function(g) replace(g, is.na(g), mean(g, na.rm = TRUE))) / s
}, halves_rows, residual_sd))
in_study <- data.frame(second = rep(0:1, each = 500), row.names = ids)
run <- function(expr) {
  set.seed(1)
  suppressMessages(expr)[[1]]
}
pooled_test <- run(adaptive_test(y, plink_genotypes(pooled), sets = sets[target],
                                 method = "simulation", n_null = n_null, stopping = "none"))
stratified <- run(adaptive_test(y, plink_genotypes(pooled), in_study, sets = sets[target],
                                method = "simulation", n_null = n_null, stopping = "none"))
own_models <- run(adaptive_test(y / rep(residual_sd, each = 500), scaled, in_study,
                                sets = sets[target], method = "simulation", n_null = n_null,
                                stopping = "none", coding = genotype_coding(genotypes = FALSE),
                                weights = weightings("equal", own = beta_weights)))
meta <- run(adaptive_test_meta(studies, n_null = n_null, stopping = "none"))
# As the studies were summed before alignment: without their alleles.
bare <- lapply(studies, function(s) lapply(s$sets, function(p) p[c("U", "V")]))
unaligned <- run(adaptive_test_meta(bare, n_null = n_null, weights = weightings("equal"),
                                    stopping = "none"))
# The burden's normal p-value under each weighting, from each analysis's
# scores and covariance.
burden_z <- function(u, v, w) sum(w * u) / sqrt(drop(w %*% v %*% w))
pooled_scores <- function(y, G, X) {
  G <- apply(G, 2, function(g) replace(g, is.na(g), mean(g, na.rm = TRUE)))
  fit <- lm.fit(X, y)
  s2 <- sum(fit$residuals^2) / fit$df.residual
  list(U = drop(crossprod(G, fit$residuals)) / s2, V = crossprod(qr.resid(fit$qr, G)) / s2)
}
variants <- sets[[target]]
per_study <- lapply(halves_rows, function(rows) {
  pooled_scores(y[rows], G[rows, variants], matrix(1, length(rows), 1))
})
summed <- list(U = per_study[[1]]$U + per_study[[2]]$U, V = per_study[[1]]$V + per_study[[2]]$V)
by_analysis <- list(
  "pooled data" = list(scores = pooled_scores(y, G[, variants], matrix(1, n, 1)),
                       test = pooled_test, order = 1:18),
  "pooled data with a study intercept" = list(
    scores = pooled_scores(y, G[, variants], cbind(1, in_study$second)), test = stratified,
    order = 1:18),
  "pooled data under each study's null model" = list(scores = summed, test = own_models,
                                                      order = c(10:18, 1:9)),
  "meta-analysis, aligned" = list(scores = summed, test = meta, order = 1:18))
for (analysis in names(by_analysis)) {
  a <- by_analysis[[analysis]]
  for (w in list(list("Beta(1,25)", beta_weights[variants]), list("equal", rep(1, 20)))) {
    z <- burden_z(a$scores$U, a$scores$V, w[[2]])
    record("plink", sprintf("%s: burden z, %s weights", analysis, w[[1]]), z)
    record("plink", sprintf("%s: burden normal p, %s weights", analysis, w[[1]]),
           2 * pnorm(-abs(z)))
  }
  p <- a$test$p.value[a$order]
  record("plink", paste0(analysis, ": burden p by simulation (beta:1, equal:1)"),
         paste(signif(p[c(1, 10)], 4), collapse = ", "))
  record("plink", paste0(analysis, ": adaptive p by simulation"), a$test$p.adaptive)
}
record("plink", "meta-analysis, alleles ignored: burden p by simulation (equal:1)",
       unname(unaligned$p.value[1]))
record("plink", "meta-analysis, alleles ignored: adaptive p by simulation (equal)",
       unaligned$p.adaptive)
record("plink", paste("meta-analysis against the pooled data under each study's null model:",
                      "largest |statistic difference| / |statistic|"),
       max(abs(meta$statistic - own_models$statistic[c(10:18, 1:9)]) / abs(meta$statistic)))
record("plink", "Monte Carlo SE of the meta-analysis adaptive p",
       sqrt(meta$p.adaptive * (1 - meta$p.adaptive) / n_null))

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

# 3. Three studies with different allele frequencies against the pooled
# data: a binary trait, whose pooled logistic model with each study's
# intercept and covariate effect is the studies' own models, and a
# quantitative one against the pooled data with a study intercept (one
# residual variance, where the studies have three).
sizes <- c(400, 600, 500)
frequencies <- rbind(runif(30, 0.002, 0.05), runif(30, 0.01, 0.2), runif(30, 0.001, 0.1))
genotypes <- lapply(1:3, function(s) {
  g <- sapply(frequencies[s, ], function(f) rbinom(sizes[s], 2, f))
  dimnames(g) <- list(sprintf("s%d_%04d", s, seq_len(sizes[s])), sprintf("v%02d", 1:30))
  g
})
covariate <- lapply(sizes, rnorm)
effects <- ifelse(seq_len(30) %% 3 == 0, 0.15, 0)
all_g <- do.call(rbind, genotypes)
study <- rep(1:3, sizes)
within <- cbind(outer(study, 2:3, `==`) * 1, outer(study, 1:3, `==`) * unlist(covariate))
rownames(within) <- rownames(all_g)
frequency <- colMeans(all_g) / 2
for (family in c("binomial", "gaussian")) {
  traits <- Map(function(g, x, s) {
    eta <- drop(g %*% (4 * effects)) + 0.5 * x - 1 + 0.3 * s
    setNames(if (family == "binomial") rbinom(nrow(g), 1, plogis(eta)) else
      drop(g %*% effects) + 0.5 * x + rnorm(nrow(g), sd = s), rownames(g))
  }, genotypes, covariate, 1:3)
  three <- Map(function(t, g, x) {
    study_scores(t, g, x, family = family, sets = list(S = colnames(g)))
  }, traits, genotypes, covariate)
  set.seed(3)
  pooled3 <- adaptive_test(unlist(traits), all_g, within, family = family,
                           sets = list(S = colnames(all_g)), method = "simulation",
                           n_null = n_null, stopping = "none")
  set.seed(3)
  meta3 <- adaptive_test_meta(three, n_null = n_null, stopping = "none")
  label <- paste("three studies,", c(binomial = "binary", gaussian = "quantitative")[[family]])
  record(label, "largest |pooled-frequency weight - Beta(1,25) of pooled MAF|",
         max(abs(attr(meta3, "variants")$weight -
                   dbeta(pmin(frequency, 1 - frequency), 1, 25))))
  record(label, "largest |statistic difference| / |statistic|, meta against pooled",
         max(abs(meta3$S$statistic - pooled3$S$statistic) / abs(pooled3$S$statistic)))
  # The covariances agree to rounding, not bit for bit, and the square-root
  # factor of the simulation may then draw other null scores.
  record(label, "p-values identical from one seed (all powers x weightings, adaptive)",
         identical(meta3$S$p.value, pooled3$S$p.value) &&
           identical(meta3$S$p.adaptive, pooled3$S$p.adaptive))
  record(label, "pooled data burden p (beta:1)", unname(pooled3$S$p.value[1]))
  record(label, "meta-analysis burden p (beta:1)", unname(meta3$S$p.value[1]))
  record(label, "pooled data adaptive p", pooled3$S$p.adaptive)
  record(label, "meta-analysis adaptive p", meta3$S$p.adaptive)
}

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
                                              stopping = "none", match = "position"))
record("naming", "match by position: adaptive p identical to matching by name",
       identical(placed[[1]]$p.adaptive, meta$p.adaptive))

table <- do.call(rbind, rows)
print(table, right = FALSE)
write.csv(table, "data-raw/meta_alignment.csv", row.names = FALSE)
