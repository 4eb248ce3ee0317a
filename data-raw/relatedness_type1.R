# Type I error under relatedness: 300 nuclear families of 4 to 6 (two
# unrelated parents, siblings; relationship 0.5 between parent and child
# and between siblings), a null set of 10 variants dropped from parents to
# children, and a trait with a polygenic family effect: quantitative with
# h2 = 0.5 and a covariate, binary with h2 = 0.3 on the liability scale
# (prevalence 0.2). Each data set is tested by the unrelated model (the
# simulation route, and the default route: permutation for the
# quantitative trait, the bootstrap for the binary one) and by the kinship
# model (kinship = the relationship matrix, the simulation route), all
# with the default powers and weights and B = 1999 draws. Writes
# data-raw/relatedness_type1.csv and prints the table.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/relatedness_type1.R
# TOVL_T1_SETS sets the null data sets (default 2000), TOVL_T1_CORES the
# forked workers (default 4, at most 4). Each chunk of data sets has its own
# seed, so the results do not depend on the cores.
library(Tovl)
library(parallel)
source(file.path("tests", "testthat", "helper-kinship.R"))
options(Tovl.threads = 1)

n_sets <- as.integer(Sys.getenv("TOVL_T1_SETS", "2000"))
cores <- min(4L, as.integer(Sys.getenv("TOVL_T1_CORES", "4")))
B <- 1999
alphas <- c(0.05, 0.01)
chunk <- 50
maf <- c(0.05, 0.08, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45)

set.seed(20261221)
families <- nuclear_families(300)
n <- nrow(families$K)
ids <- sprintf("s%04d", seq_len(n))
kinship <- Matrix::Matrix(families$K, sparse = TRUE, dimnames = list(ids, ids))

# The adaptive p-values of one data set: trait, model and route.
one_set <- function() {
  G <- family_genotypes(families, maf)
  rownames(G) <- ids
  x <- rnorm(n)
  traits <- list(
    quantitative = 0.3 * x + family_effects(families, 0.5) + rnorm(n, sd = sqrt(0.5)),
    binary = as.numeric(family_effects(families, 0.3) + rnorm(n, sd = sqrt(0.7)) >
                          qnorm(0.8)))
  unlist(lapply(names(traits), function(trait) {
    y <- stats::setNames(traits[[trait]], ids)
    family <- if (trait == "binary") "binomial" else "gaussian"
    test <- function(...) {
      tryCatch(adaptive_test(y, G, x, family = family, n_null = B, ...)$p.adaptive,
               error = function(e) NA_real_)
    }
    c(test(method = "simulation"), test(), test(kinship = kinship))
  }))
}

chunks <- split(seq_len(n_sets), ceiling(seq_len(n_sets) / chunk))
started <- Sys.time()
p <- do.call(rbind, mclapply(seq_along(chunks), function(k) {
  set.seed(1000 + k)
  t(vapply(chunks[[k]], function(i) one_set(), numeric(6)))
}, mc.cores = cores, mc.preschedule = FALSE))
colnames(p) <- paste(rep(c("quantitative", "binary"), each = 3),
                     c("unrelated, simulation", "unrelated, default route",
                       "kinship, simulation"), sep = ": ")

table <- do.call(rbind, lapply(colnames(p), function(column) {
  parts <- strsplit(column, ": ", fixed = TRUE)[[1]]
  ok <- !is.na(p[, column])
  data.frame(trait = parts[1], model = parts[2], alpha = alphas,
             type_I_error = vapply(alphas, function(a) mean(p[ok, column] <= a), 0),
             mc_se = sqrt(alphas * (1 - alphas) / sum(ok)), n_sets = sum(ok),
             failed = sum(!ok), B = B)
}))
print(table, digits = 3, row.names = FALSE)
cat(sprintf("%d subjects in %d families; %.0f s on %d cores\n", n, length(families$sizes),
            as.numeric(difftime(Sys.time(), started, units = "secs")), cores))
utils::write.csv(table, file.path("data-raw", "relatedness_type1.csv"), row.names = FALSE)
