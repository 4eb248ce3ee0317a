# Measures the peak resident memory of each wrapper and high-level test for
# B = 1e6 draws, each in a fresh R process (so no heap is left from another
# call), beside what peak_doubles predicts for it: the check that refuses
# requests past the machine's memory is sized by these rules, so re-measure
# when a routine's scratch or the tests' p-value arithmetic changes.
# Writes bench/results/memory.csv.
suppressPackageStartupMessages(library(Tovl))

B <- 1e6
setup <- paste(
  "x <- matrix(sin(1:60), 20, 3); y <- cos(1:20); p3 <- c(1, 2, Inf); p9 <- c(1:8, Inf);",
  "t3 <- c(1, 2, 3); B <- 1e6;")
cases <- list(
  list("simulate_null, 3 powers", "simulate_null(diag(3), p3, B)",
       quote(peak_doubles$calcT0sim(B, 3, 3))),
  list("permute_null, 3 powers", "permute_null(t(x), y, p3, B)",
       quote(peak_doubles$calcT0(B, 3, 3, 20, 1))),
  list("simulate_grouped, 4 statistics",
       "simulate_grouped(diag(2), diag(3), c(1, Inf), c(1, 2), B, 1:4)",
       quote(peak_doubles$calcT0simM2(B, 4, 2, 3, 3))),
  list("perm_pvalue", "perm_pvalue(x, y, 1, B)", quote(peak_doubles$get_pv(B, 3))),
  list("perm_pvalues, 3 powers", "perm_pvalues(x, y, t3, p3, B)",
       quote(peak_doubles$get_pvs(B, 3, 3))),
  list("adaptive_test, 3 powers", "adaptive_test(y, x, powers = p3, n_null = B)",
       quote(peak_doubles$adaptive(B, 3))),
  list("adaptive_test simulation, 9 powers",
       "adaptive_test(y, x, powers = p9, method = 'simulation', n_null = B)",
       quote(peak_doubles$adaptive(B, 9))),
  list("adaptive_test_summary, 1 power",
       "adaptive_test_summary(1:3, diag(3), powers = 2, n_null = B)",
       quote(peak_doubles$adaptive(B, 1))),
  list("adaptive_test_grouped, 4 statistics",
       "adaptive_test_grouped(diag(2), diag(2), diag(2), c(1, Inf), c(1, 2), n_null = B)",
       quote(peak_doubles$adaptive(B, 4)))
)

# Peak resident MiB that `call` adds to a fresh process after loading Tovl.
peak_mib <- function(call) {
  code <- paste(
    "suppressPackageStartupMessages(library(Tovl)); set.seed(1);", setup,
    "kib <- function(key) as.numeric(gsub('[^0-9]', '',",
    "  grep(paste0('^', key, ':'), readLines('/proc/self/status'), value = TRUE)));",
    "gc(); before <- kib('VmRSS'); writeLines('5', '/proc/self/clear_refs');",
    "invisible(", call, "); cat((kib('VmHWM') - before) / 1024, '\\n')")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE)
  as.numeric(tail(out, 1L))
}

peak_doubles <- Tovl:::peak_doubles
rows <- lapply(cases, function(case) {
  data.frame(call = case[[1]], measured_mib = round(peak_mib(case[[2]]), 1),
             predicted_mib = round(8 * eval(case[[3]]) / 2^20, 1))
})
results <- do.call(rbind, rows)
results$ratio <- round(results$measured_mib / results$predicted_mib, 2)
cat(sprintf("Peak resident memory for B = %g (cores: %d)\n", B, parallel::detectCores()))
print(results, row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
utils::write.csv(results, "bench/results/memory.csv", row.names = FALSE)
