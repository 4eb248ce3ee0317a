# Every routine on two cores (the script runs itself under `taskset` on
# the first two cores of its CPU affinity when it has more), at 1, 2, 4 and
# 8 threads, in 10 rounds: within a round the thread counts run side by
# side, in an order that turns each round. Counts the rounds in which a
# thread count was slower than one thread, reports the median elapsed and
# CPU time against one thread's, and writes bench/results/two-cores.csv
# (every run in two-cores-runs.csv). The cores may be shared with other
# work: that is the case this measures.
affinity <- function() length(parallel::mcaffinity())
if (affinity() > 2 && !nzchar(Sys.getenv("TOVL_TWO_CORES"))) {
  Sys.setenv(TOVL_TWO_CORES = "1")
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  # The first two of the cores it was given: on a shared machine the
  # others' cores stay theirs.
  two <- paste(utils::head(parallel::mcaffinity(), 2L) - 1L, collapse = ",")
  status <- system2("taskset", c("-c", two, file.path(R.home("bin"), "Rscript"),
                                 shQuote(script)))
  quit(status = status)
}
suppressPackageStartupMessages(library(Tovl))

threads <- c(1, 2, 4, 8)
rounds <- as.integer(Sys.getenv("TOVL_BENCH_ROUNDS", "10"))
cat(sprintf("cores: %d (parallel::detectCores()), %d in this process's affinity, rounds: %d\n",
            parallel::detectCores(), affinity(), rounds))

set.seed(1)
x <- matrix(rnorm(500 * 20), 500, 20)
y <- rnorm(500)
codes8 <- c(1, 2, 3, 4, 5, 6, 8, 0)
perm_left <- matrix(rnorm(20 * 500), 20, 500)
grouped_left <- t(chol(matrix(0.3, 20, 20) + diag(0.7, 20)))
grouped_right <- diag(10)

routines <- list(
  R_get_pvs = function() .C("R_get_pvs", x, double(8), codes8, y, 8L, 500L,
                            20L, 20000L, 500L, out = double(9),
                            PACKAGE = "Tovl")$out,
  Tovl_calcT0sim = function() .Call("Tovl_calcT0sim", diag(20) + 0.1,
                                    matrix(codes8), 150000L, PACKAGE = "Tovl"),
  Tovl_calcT0sim_one_power = function() .Call("Tovl_calcT0sim",
                                              diag(20) + 0.1, matrix(2),
                                              300000L, PACKAGE = "Tovl"),
  Tovl_calcT0 = function() .Call("Tovl_calcT0", perm_left, matrix(y),
                                 matrix(codes8), 10000L, PACKAGE = "Tovl"),
  Tovl_calcT0simM2 = function() .Call("Tovl_calcT0simM2", grouped_left,
                                      grouped_right, matrix(codes8),
                                      matrix(c(1, 2, 3, 4)), 20000L, 0L,
                                      matrix(1, 1, 32), PACKAGE = "Tovl"),
  Tovl_calcT0simM2_one_power = function() .Call("Tovl_calcT0simM2",
                                                grouped_left, grouped_right,
                                                matrix(2), matrix(1), 30000L,
                                                0L, matrix(1), PACKAGE = "Tovl")
)

timed <- function(f) {
  set.seed(2)
  t <- system.time(value <- f(), gcFirst = FALSE)
  list(elapsed = unname(t["elapsed"]),
       cpu = unname(t["user.self"] + t["sys.self"]), value = value)
}

rows <- list()
for (r in seq_len(rounds)) {
  order <- threads[(seq_along(threads) + r - 2) %% length(threads) + 1]
  for (name in names(routines)) {
    for (k in order) {
      options(Tovl.threads = k)
      got <- timed(routines[[name]])
      rows[[length(rows) + 1]] <- data.frame(
        routine = name, threads = k, round = r, elapsed_s = got$elapsed,
        cpu_s = got$cpu, value = I(list(got$value)))
    }
  }
}
options(Tovl.threads = NULL)
runs <- do.call(rbind, rows)
one <- runs[runs$threads == 1, ]
key <- paste(runs$routine, runs$round)
runs$one_elapsed <- one$elapsed_s[match(key, paste(one$routine, one$round))]
runs$one_cpu <- one$cpu_s[match(key, paste(one$routine, one$round))]
runs$identical <- mapply(identical, runs$value,
                         one$value[match(key, paste(one$routine, one$round))])
summary <- do.call(rbind, lapply(split(runs, list(runs$routine, runs$threads)), function(d) {
  data.frame(routine = d$routine[1], threads = d$threads[1],
             median_elapsed_s = median(d$elapsed_s),
             elapsed_over_one = median(d$elapsed_s / d$one_elapsed),
             cpu_over_one = median(d$cpu_s / d$one_cpu),
             rounds_slower_than_one = sum(d$elapsed_s > d$one_elapsed),
             rounds = nrow(d), identical_to_one_thread = all(d$identical))
}))
summary <- summary[order(summary$routine, summary$threads), ]
print(summary, digits = 3, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(summary, "bench/results/two-cores.csv", row.names = FALSE)
write.csv(runs[, setdiff(names(runs), "value")], "bench/results/two-cores-runs.csv",
          row.names = FALSE)
if (!all(summary$identical_to_one_thread)) stop("a thread count changed the bits")
