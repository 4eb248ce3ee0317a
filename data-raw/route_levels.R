# Level of every default route of adaptive_test() at 0.05, 0.01 and 0.001:
# null scans under the defaults (early stopping, the weightings() family,
# tail estimation where it applies), each a set of independent null
# genotypes against one trait, many traits per design. Designs: 500
# subjects, 12 variants a set (8 rare, frequencies 0.004 to 0.02, and 0.05
# to 0.4), covariates age and sex; a quantitative trait by the default
# permutation and by simulation, a skewed trait (gamma with shape 4) by
# simulation, counting only sets the route check let pass, and by the
# default permutation, the route its message names, a binary trait
# at 20% prevalence and one with about 20 cases by the bootstrap, and a
# covariate (two strata) that shifts both the allele frequencies and the
# trait, by the default route of each trait. The sets of one trait share
# its null fit, and by simulation its residual variance, which moves all
# their rejections together: the standard error is that of a ratio
# estimate over traits (beside it the binomial one of independent sets),
# and the simulation designs use many traits of few sets. Writes
# data-raw/route_levels.csv (the rejection rates, their standard errors,
# traits and sets counted) after each design and prints it.
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/route_levels.R
# TOVL_LEVEL_SCALE multiplies every design's traits (default 1),
# TOVL_LEVEL_CORES sets the forked workers (default 4), TOVL_LEVEL_DESIGNS
# (names joined by commas) runs only those designs, replacing their rows of
# the CSV. Each design has its own seed and each trait its own L'Ecuyer
# stream, so the results do not depend on the cores or on the other
# designs.
library(Tovl)
library(parallel)
options(Tovl.threads = 1)

scale <- as.double(Sys.getenv("TOVL_LEVEL_SCALE", "1"))
cores <- as.integer(Sys.getenv("TOVL_LEVEL_CORES", "4"))
levels <- c(0.05, 0.01, 0.001)
n <- 500
maf <- c(seq(0.004, 0.02, length.out = 8), 0.05, 0.1, 0.2, 0.4)
m <- length(maf)

# Genotypes of `n_sets` sets for subjects whose allele frequencies are
# `maf` times `shift` (one factor per subject), at least one minor allele
# each.
genotypes <- function(n_sets, shift = rep(1, n)) {
  f <- pmin(outer(shift, rep(maf, n_sets)), 0.5)
  G <- matrix(stats::rbinom(length(f), 2, f), n)
  G[1, colSums(G) == 0] <- 1
  colnames(G) <- sprintf("v%05d", seq_len(ncol(G)))
  G
}
sets_of <- function(n_sets) {
  stats::setNames(split(sprintf("v%05d", seq_len(m * n_sets)), rep(seq_len(n_sets), each = m)),
                  sprintf("set%03d", seq_len(n_sets)))
}

covariates <- function() cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1, 0.5))
stratum <- function() stats::rbinom(n, 1, 0.5)

designs <- list(
  quantitative_simulation = list(traits = 400, sets = 50, method = "simulation",
                                 family = "gaussian", trait = function(x) {
    0.02 * x[, "age"] + 0.3 * x[, "sex"] + stats::rnorm(n)
  }),
  skewed_simulation = list(traits = 400, sets = 50, method = "simulation", family = "gaussian",
                           trait = function(x) {
    0.02 * x[, "age"] + stats::rgamma(n, 4)
  }),
  binary_bootstrap = list(traits = 40, sets = 500, method = "auto", family = "binomial",
                          trait = function(x) {
    stats::rbinom(n, 1, stats::plogis(-1.5 + 0.02 * (x[, "age"] - 50) + 0.2 * x[, "sex"]))
  }),
  few_cases_bootstrap = list(traits = 40, sets = 500, method = "auto", family = "binomial",
                             trait = function(x) {
    stats::rbinom(n, 1, stats::plogis(-3.2 + 0.02 * (x[, "age"] - 50)))
  }),
  quantitative_permutation = list(traits = 40, sets = 500, method = "auto", family = "gaussian",
                                  trait = function(x) {
    0.02 * x[, "age"] + 0.3 * x[, "sex"] + stats::rnorm(n)
  }),
  confounded_permutation = list(traits = 20, sets = 500, method = "auto", family = "gaussian",
                                confounded = TRUE,
                                trait = function(x) x[, "stratum"] + stats::rnorm(n)),
  confounded_bootstrap = list(traits = 20, sets = 500, method = "auto", family = "binomial",
                              confounded = TRUE,
                              trait = function(x) {
                                stats::rbinom(n, 1, stats::plogis(-1.8 + 1.2 * x[, "stratum"]))
                              }),
  skewed_permutation = list(traits = 40, sets = 500, method = "auto", family = "gaussian",
                            trait = function(x) {
    0.02 * x[, "age"] + stats::rgamma(n, 4)
  }))

one_trait <- function(design, stream) {
  assign(".Random.seed", stream, envir = globalenv())
  x <- covariates()
  shift <- rep(1, n)
  if (isTRUE(design$confounded)) {
    x <- cbind(x, stratum = stratum())
    shift <- ifelse(x[, "stratum"] == 1, 1.6, 0.6)
  }
  y <- design$trait(x)
  G <- genotypes(design$sets, shift)
  scan <- suppressMessages(adaptive_test(y, G, x, family = design$family,
                                         method = design$method, sets = sets_of(design$sets)))
  table <- as.data.frame(scan)
  kept <- !vapply(scan, function(t) !is.null(t$route_warning), NA)
  c(sets = sum(kept), flagged = sum(!kept), draws = sum(table$n_null[kept]),
    stats::setNames(vapply(levels, function(u) sum(table$p_adaptive[kept] <= u), 0),
                    paste0("rejected_", levels)))
}

RNGkind("L'Ecuyer-CMRG")
started <- proc.time()[["elapsed"]]
chosen <- strsplit(Sys.getenv("TOVL_LEVEL_DESIGNS", paste(names(designs), collapse = ",")),
                   ",")[[1]]
csv <- "data-raw/route_levels.csv"
rows <- list()
if (!setequal(chosen, names(designs)) && file.exists(csv)) {
  kept <- utils::read.csv(csv)
  rows <- split(kept, factor(kept$design, unique(kept$design)))
}
for (d in which(names(designs) %in% chosen)) {
  name <- names(designs)[d]
  design <- designs[[d]]
  design$traits <- round(design$traits * scale)
  set.seed(20261222 + d)
  streams <- vector("list", design$traits)
  stream <- .Random.seed
  for (i in seq_len(design$traits)) {
    stream <- nextRNGStream(stream)
    streams[[i]] <- stream
  }
  design_started <- proc.time()[["elapsed"]]
  traits <- do.call(rbind, mclapply(streams, function(s) one_trait(design, s),
                                    mc.cores = cores, mc.preschedule = FALSE))
  sets <- sum(traits[, "sets"])
  rejected <- traits[, paste0("rejected_", levels), drop = FALSE]
  rate <- colSums(rejected) / sets
  # The ratio estimate's standard error over traits.
  se <- vapply(seq_along(levels), function(k) {
    deviation <- rejected[, k] - rate[k] * traits[, "sets"]
    sqrt(nrow(traits) / (nrow(traits) - 1) * sum(deviation^2)) / sets
  }, 0)
  rows[[name]] <- data.frame(
    design = name, method = design$method, family = design$family, level = levels,
    rejection = unname(rate), se = se, binomial_se = sqrt(levels * (1 - levels) / sets),
    z = unname((rate - levels) / pmax(se, sqrt(levels * (1 - levels) / sets))),
    traits = nrow(traits), sets = sets, flagged = sum(traits[, "flagged"]),
    mean_draws = sum(traits[, "draws"]) / sets,
    seconds = round(proc.time()[["elapsed"]] - design_started), cores = cores)
  print(rows[[name]], digits = 4)
  rows <- rows[intersect(names(designs), names(rows))]
  utils::write.csv(do.call(rbind, rows), csv, row.names = FALSE)
}
table <- do.call(rbind, rows)
print(table, digits = 4)
cat(sprintf("%d cores, %.0f s\n", cores, proc.time()[["elapsed"]] - started))
