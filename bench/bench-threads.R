# Times every routine at the sizes of the threading work on 1, 2, 4 and 8
# threads (or those of TOVL_BENCH_THREADS, "1,2,4" say), side by side in one
# run (thread counts alternate within each repeat; TOVL_BENCH_ROUTINES, a
# comma-separated list of names, picks routines), beside its sequential
# floor: the generator draws (and, for the engines, the swaps) alone, which
# must stay on R's thread. Reports elapsed and total CPU time, checks that
# every thread count gives the bits of one thread, and writes
# bench/results/threads.csv and threads.png.
suppressPackageStartupMessages(library(Tovl))

threads <- as.numeric(strsplit(Sys.getenv("TOVL_BENCH_THREADS", "1,2,4,8"), ",")[[1]])
repeats <- as.integer(Sys.getenv("TOVL_BENCH_REPEATS", "2"))
cat(sprintf("cores: %d (parallel::detectCores()), repeats: %d\n",
            parallel::detectCores(), repeats))

set.seed(1)
x <- matrix(rnorm(500 * 20), 500, 20)
y <- rnorm(500)
codes8 <- c(1, 2, 3, 4, 5, 6, 8, 0)
perm_left <- matrix(rnorm(20 * 500), 20, 500)
grouped_left <- t(chol(matrix(0.3, 20, 20) + diag(0.7, 20)))
grouped_right <- diag(10)

routines <- list(
  R_get_pvs = function() .C("R_get_pvs", x, double(8), codes8, y, 8L, 500L,
                            20L, 100000L, 500L, out = double(9),
                            PACKAGE = "Tovl")$out,
  Tovl_calcT0sim = function() .Call("Tovl_calcT0sim", diag(20) + 0.1,
                                    matrix(codes8), 1000000L, PACKAGE = "Tovl"),
  Tovl_calcT0 = function() .Call("Tovl_calcT0", perm_left, matrix(y),
                                 matrix(codes8), 100000L, PACKAGE = "Tovl"),
  Tovl_calcT0simM2 = function() .Call("Tovl_calcT0simM2", grouped_left,
                                      grouped_right, matrix(codes8),
                                      matrix(c(1, 2, 3, 4)), 100000L, 0L,
                                      matrix(1, 1, 32), PACKAGE = "Tovl"),
  # Draw-bound: one power, so a draw's evaluation is little more than its
  # draws.
  Tovl_calcT0sim_one_power = function() .Call("Tovl_calcT0sim",
                                              diag(20) + 0.1, matrix(2),
                                              1000000L, PACKAGE = "Tovl"),
  Tovl_calcT0simM2_one_power = function() .Call("Tovl_calcT0simM2",
                                                grouped_left, grouped_right,
                                                matrix(2), matrix(1), 100000L,
                                                0L, matrix(1), PACKAGE = "Tovl")
)
picked <- Sys.getenv("TOVL_BENCH_ROUTINES")
if (nzchar(picked)) routines <- routines[strsplit(picked, ",")[[1]]]
# The draws (and swaps) that stay on R's thread, at the same sizes.
floors <- list(
  R_get_pvs = function() .C("R_get_pvs", x, double(0), double(0), y, 0L,
                            500L, 0L, 100000L, 500L, out = double(1),
                            PACKAGE = "Tovl"),
  Tovl_calcT0sim = function() runif(1e6 * 20 * 4 / pi),
  Tovl_calcT0 = function() runif(1e5 * 500),
  Tovl_calcT0simM2 = function() runif(1e5 * 200 * 4 / pi),
  Tovl_calcT0sim_one_power = function() runif(1e6 * 20 * 4 / pi),
  Tovl_calcT0simM2_one_power = function() runif(1e5 * 200 * 4 / pi)
)

timed <- function(f) {
  gc()
  set.seed(2)
  t <- system.time(value <- f())
  list(elapsed = unname(t["elapsed"]),
       cpu = unname(t["user.self"] + t["sys.self"]), value = value)
}

rows <- list()
for (r in seq_len(repeats)) {
  for (name in names(routines)) {
    options(Tovl.threads = 1)
    floor <- timed(floors[[name]])
    reference <- NULL
    for (k in threads) {
      options(Tovl.threads = k)
      got <- timed(routines[[name]])
      if (is.null(reference)) reference <- got$value
      rows[[length(rows) + 1]] <- data.frame(
        routine = name, threads = k, repeat_no = r, elapsed_s = got$elapsed,
        cpu_s = got$cpu, floor_s = floor$elapsed,
        identical_to_one_thread = identical(got$value, reference))
    }
  }
}
options(Tovl.threads = NULL)
runs <- do.call(rbind, rows)
# The fastest repeat of each routine and thread count.
best <- do.call(rbind, lapply(split(runs, list(runs$routine, runs$threads)),
                              function(d) d[which.min(d$elapsed_s), ]))
best <- best[order(best$routine, best$threads), ]
one <- best[best$threads == 1, ]
best$speedup <- one$elapsed_s[match(best$routine, one$routine)] / best$elapsed_s
best$cpu_over_one_thread <- best$cpu_s /
  one$cpu_s[match(best$routine, one$routine)]
best$over_floor <- best$elapsed_s / best$floor_s
best$identical_to_one_thread <- tapply(
  runs$identical_to_one_thread, paste(runs$routine, runs$threads), all)[
    paste(best$routine, best$threads)]
print(best[, c("routine", "threads", "elapsed_s", "cpu_s", "floor_s",
               "speedup", "cpu_over_one_thread", "over_floor",
               "identical_to_one_thread")], digits = 3, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(best, "bench/results/threads.csv", row.names = FALSE)

png("bench/results/threads.png", width = 800, height = 560)
names_r <- unique(best$routine)
plot(NULL, xlim = range(threads), ylim = range(c(best$elapsed_s, best$floor_s)),
     log = "xy", xlab = "threads", ylab = "elapsed seconds (best of repeats)",
     main = sprintf("Time against threads (%d cores)", parallel::detectCores()),
     xaxt = "n")
axis(1, at = threads)
for (i in seq_along(names_r)) {
  d <- best[best$routine == names_r[i], ]
  lines(d$threads, d$elapsed_s, type = "b", col = i, pch = 19)
  abline(h = d$floor_s[1], col = i, lty = 3)
}
legend("topright", c(names_r, "dotted: draws alone"), col = c(seq_along(names_r), 1),
       lty = c(rep(1, length(names_r)), 3), bty = "n")
invisible(dev.off())
if (!all(best$identical_to_one_thread)) stop("a thread count changed the bits")
