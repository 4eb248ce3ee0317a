# Where two routes lose their level, and the per-set measures that tell:
# the simulation route of a quantitative trait against the skewness of the
# scores (skewed and discrete traits, common and rare variants), and
# permutation of a binary trait against the ratio of the scores'
# permutation and model variances (a covariate that shifts both the allele
# frequencies and the risk). Default weights (the weightings() family),
# n_null = 999, null data sets only. Writes data-raw/route_guards.csv: one
# row per design and one per bin of the measure (all designs of a route
# pooled), with the rejection rates at 0.05 and 0.01.
#
# Rscript data-raw/route_guards.R [replicates per design] [cores]
library(Tovl)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 2000L
cores <- if (length(args) >= 2) as.integer(args[2]) else 8L
RNGkind("L'Ecuyer-CMRG")
set.seed(20261221)

traits <- list(
  normal = function(n) rnorm(n),
  gamma4 = function(n) rgamma(n, 4),
  exponential = function(n) rexp(n),
  chisq1 = function(n) rchisq(n, 1),
  poisson0.3 = function(n) rpois(n, 0.3),
  poisson3 = function(n) rpois(n, 3))
panels <- list(common100 = list(n = 100, maf = c(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4)),
               rare1000 = list(n = 1000, maf = c(0.002, 0.004, 0.006, 0.008, 0.01, 0.02,
                                                  0.05, 0.1, 0.2, 0.3)))
simulation_design <- function(trait, panel) {
  function(i) {
    p <- panels[[panel]]
    G <- sapply(p$maf, function(f) rbinom(p$n, 2, f))
    x <- rnorm(p$n)
    y <- traits[[trait]](p$n) + 0.3 * x
    model <- Tovl:::fit_null_model(y, cbind(1, x), "gaussian")
    fit <- suppressMessages(adaptive_test(y, G, x, method = "simulation", n_null = 999))
    keep <- colSums(G) > 0
    c(measure = Tovl:::score_skewness(model, G[, keep, drop = FALSE]), p = fit$p.adaptive)
  }
}
permutation_design <- function(strength) {
  function(i) {
    n <- 1000
    x <- rnorm(n)
    maf <- c(0.05, 0.1, 0.15, 0.2, 0.3)
    G <- sapply(maf, function(f) rbinom(n, 2, plogis(qlogis(f) + strength * x)))
    y <- rbinom(n, 1, plogis(-1.5 + strength * x))
    model <- Tovl:::fit_null_model(y, cbind(1, x), "binomial")
    fit <- suppressMessages(adaptive_test(y, G, x, family = "binomial",
                                          method = "permutation", n_null = 999))
    keep <- colSums(G) > 0
    c(measure = Tovl:::permutation_variance_ratio(model, G[, keep, drop = FALSE]),
      p = fit$p.adaptive)
  }
}
designs <- c(
  unlist(lapply(names(panels), function(panel) {
    lapply(stats::setNames(names(traits), paste(panel, names(traits), sep = "/")),
           function(trait) list(route = "simulation", run = simulation_design(trait, panel)))
  }), recursive = FALSE),
  lapply(stats::setNames(c(0, 0.25, 0.5, 1, 1.5), paste0("confounder", c(0, 0.25, 0.5, 1, 1.5))),
         function(s) list(route = "permutation", run = permutation_design(s))))

started <- Sys.time()
runs <- lapply(names(designs), function(name) {
  d <- designs[[name]]
  out <- do.call(rbind, parallel::mclapply(seq_len(reps), d$run, mc.cores = cores,
                                           mc.set.seed = TRUE))
  data.frame(route = d$route, design = name, measure = out[, "measure"], p = out[, "p"])
})
all <- do.call(rbind, runs)
rates <- function(rows, label, bin) {
  data.frame(route = rows$route[1], design = label, bin = bin, n = nrow(rows),
             median_measure = stats::median(rows$measure),
             level_05 = mean(rows$p <= 0.05), level_01 = mean(rows$p <= 0.01))
}
by_design <- do.call(rbind, lapply(split(all, all$design, drop = TRUE), function(rows) {
  rates(rows, rows$design[1], "all")
}))
cuts <- list(simulation = c(0, 0.25, 0.5, 0.75, 1, 1.5, 2, Inf),
             permutation = c(0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, Inf))
by_bin <- do.call(rbind, lapply(names(cuts), function(route) {
  rows <- all[all$route == route, ]
  bins <- cut(rows$measure, cuts[[route]], right = FALSE)
  do.call(rbind, lapply(split(rows, bins, drop = TRUE), function(b) {
    rates(b, "pooled", as.character(cut(b$measure[1], cuts[[route]], right = FALSE)))
  }))
}))
table <- rbind(by_design, by_bin)
rownames(table) <- NULL
utils::write.csv(table, "data-raw/route_guards.csv", row.names = FALSE)
print(table, digits = 3)
cat(sprintf("%d replicates per design, %d cores, %.0f s\n", reps, cores,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
