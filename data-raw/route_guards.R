# Where two routes lose their level, and the per-set measures that tell:
# the simulation route of a quantitative trait against the skewness of the
# scores (skewed and discrete traits, common and rare variants), and
# permutation of a binary trait against the ratio of the scores'
# permutation and model variances (a covariate that shifts both the allele
# frequencies and the risk). Default calls (the weightings() family, early
# stopping, tail estimation where the route has it), null data sets only,
# each replicate its own trait and genotypes. Writes
# data-raw/route_guards.csv with the rejection rates at 0.05, 0.01 and
# 0.001 and their binomial standard errors: one row per design ("all"),
# one per bin of the measure (all designs of a route pooled), and, for
# each candidate threshold of the skewness, one per simulation design and
# one pooled over them counting only the sets below it ("below t"), the
# sets a check at t lets pass, and one pooled over the sets it flags
# ("from t").
#
# Run from the package root after `make install`:
#   R_LIBS=.lib Rscript data-raw/route_guards.R [simulation reps] [permutation reps] [cores]
# Each design has its own seed and each block of 100 replicates its own
# L'Ecuyer stream, so the results do not depend on the cores.
library(Tovl)
library(parallel)
options(Tovl.threads = 1)
args <- commandArgs(trailingOnly = TRUE)
simulation_reps <- if (length(args) >= 1) as.integer(args[1]) else 10000L
permutation_reps <- if (length(args) >= 2) as.integer(args[2]) else 10000L
cores <- if (length(args) >= 3) as.integer(args[3]) else 4L
levels <- c(0.05, 0.01, 0.001)
block <- 100L

traits <- list(
  normal = function(n) rnorm(n),
  gamma16 = function(n) rgamma(n, 16),
  gamma4 = function(n) rgamma(n, 4),
  exponential = function(n) rexp(n),
  chisq1 = function(n) rchisq(n, 1),
  poisson0.3 = function(n) rpois(n, 0.3),
  poisson3 = function(n) rpois(n, 3))
panels <- list(common100 = list(n = 100, maf = c(0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4)),
               rare500 = list(n = 500, maf = c(seq(0.004, 0.02, length.out = 8),
                                               0.05, 0.1, 0.2, 0.4)),
               rare1000 = list(n = 1000, maf = c(0.002, 0.004, 0.006, 0.008, 0.01, 0.02,
                                                  0.05, 0.1, 0.2, 0.3)))
simulation_design <- function(trait, panel) {
  function() {
    p <- panels[[panel]]
    G <- sapply(p$maf, function(f) rbinom(p$n, 2, f))
    G[1, colSums(G) == 0] <- 1
    x <- rnorm(p$n)
    y <- traits[[trait]](p$n) + 0.3 * x
    model <- Tovl:::fit_null_model(y, cbind(1, x), "gaussian")
    fit <- suppressMessages(adaptive_test(y, G, x, method = "simulation"))
    c(measure = Tovl:::score_skewness(model, G), p = fit$p.adaptive)
  }
}
permutation_design <- function(strength) {
  function() {
    n <- 1000
    x <- rnorm(n)
    maf <- c(0.05, 0.1, 0.15, 0.2, 0.3)
    G <- sapply(maf, function(f) rbinom(n, 2, plogis(qlogis(f) + strength * x)))
    y <- rbinom(n, 1, plogis(-1.5 + strength * x))
    model <- Tovl:::fit_null_model(y, cbind(1, x), "binomial")
    fit <- suppressMessages(adaptive_test(y, G, x, family = "binomial",
                                          method = "permutation"))
    keep <- colSums(G) > 0
    c(measure = Tovl:::permutation_variance_ratio(model, G[, keep, drop = FALSE]),
      p = fit$p.adaptive)
  }
}
designs <- c(
  unlist(lapply(names(panels), function(panel) {
    lapply(stats::setNames(names(traits), paste(panel, names(traits), sep = "/")),
           function(trait) {
             list(route = "simulation", reps = simulation_reps,
                  run = simulation_design(trait, panel))
           })
  }), recursive = FALSE),
  lapply(stats::setNames(c(0, 0.25, 0.5, 1, 1.5), paste0("confounder", c(0, 0.25, 0.5, 1, 1.5))),
         function(s) list(route = "permutation", reps = permutation_reps,
                          run = permutation_design(s))))

RNGkind("L'Ecuyer-CMRG")
started <- proc.time()[["elapsed"]]
runs <- lapply(seq_along(designs), function(d) {
  design <- designs[[d]]
  set.seed(20261221 + d)
  blocks <- ceiling(design$reps / block)
  streams <- vector("list", blocks)
  stream <- .Random.seed
  for (b in seq_len(blocks)) {
    stream <- nextRNGStream(stream)
    streams[[b]] <- stream
  }
  out <- do.call(rbind, mclapply(seq_len(blocks), function(b) {
    assign(".Random.seed", streams[[b]], envir = globalenv())
    size <- min(block, design$reps - (b - 1L) * block)
    t(replicate(size, design$run()))
  }, mc.cores = cores, mc.preschedule = FALSE))
  cat(sprintf("%s: %.0f s\n", names(designs)[d], proc.time()[["elapsed"]] - started))
  data.frame(route = design$route, design = names(designs)[d], measure = out[, "measure"],
             p = out[, "p"])
})
all <- do.call(rbind, runs)
rates <- function(rows, design, bin) {
  rate <- vapply(levels, function(u) mean(rows$p <= u), 0)
  se <- sqrt(levels * (1 - levels) / nrow(rows))
  data.frame(route = rows$route[1], design = design, bin = bin, n = nrow(rows),
             median_measure = stats::median(rows$measure),
             level_05 = rate[1], level_01 = rate[2], level_001 = rate[3],
             se_05 = se[1], se_01 = se[2], se_001 = se[3])
}
by_design <- do.call(rbind, lapply(split(all, factor(all$design, names(designs))),
                                   function(rows) rates(rows, rows$design[1], "all")))
cuts <- list(simulation = c(0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.75, 1, 1.5, 2, Inf),
             permutation = c(0, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5, Inf))
by_bin <- do.call(rbind, lapply(names(cuts), function(route) {
  rows <- all[all$route == route, ]
  bins <- cut(rows$measure, cuts[[route]], right = FALSE)
  do.call(rbind, lapply(split(rows, bins, drop = TRUE), function(b) {
    rates(b, "pooled", as.character(cut(b$measure[1], cuts[[route]], right = FALSE)))
  }))
}))
simulated <- all[all$route == "simulation", ]
below <- do.call(rbind, lapply(c(0.2, 0.3, 0.4, 0.5, 0.75, 1), function(t) {
  passed <- simulated[simulated$measure < t, ]
  rbind(do.call(rbind, lapply(split(passed, factor(passed$design, unique(simulated$design)),
                                    drop = TRUE),
                              function(rows) rates(rows, rows$design[1], paste("below", t)))),
        rates(passed, "pooled", paste("below", t)),
        rates(simulated[simulated$measure >= t, ], "pooled", paste("from", t)))
}))
table <- rbind(by_design, by_bin, below)
rownames(table) <- NULL
utils::write.csv(table, "data-raw/route_guards.csv", row.names = FALSE)
print(table, digits = 3)
cat(sprintf("%d simulation and %d permutation replicates per design, %d cores, %.0f s\n",
            simulation_reps, permutation_reps, cores, proc.time()[["elapsed"]] - started))
