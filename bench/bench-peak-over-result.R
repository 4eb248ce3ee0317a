# Peak memory of the high-level tests beside the size of what they return:
# each case runs in a fresh R process, which reports the rise of its peak
# resident memory (VmHWM, Linux) over the call and the size of the result.
# A call whose peak is near 1x holds little besides its result. Writes
# bench/results/peak-over-result.csv.
cases <- list(
  list(test = "adaptive_test_summary", n_null = 2e6,
       code = "adaptive_test_summary(c(1, 2, 0.5), 0.4 + diag(0.6, 3), n_null = B)"),
  list(test = "adaptive_test (simulation)", n_null = 1e6,
       code = paste("adaptive_test(d$y, d$G[, d$genes == 'B'], d$covariates,",
                    "method = 'simulation', n_null = B)")),
  list(test = "adaptive_test (permutation)", n_null = 1e6,
       code = "adaptive_test(d$y, d$G[, d$genes == 'B'], d$covariates, n_null = B)"),
  list(test = "adaptive_test_grouped", n_null = 2e5,
       code = "adaptive_test_grouped(matrix(1:6 / 3, 2), diag(2), diag(3), n_null = B)")
)

one_case <- function(case) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(Tovl))",
    paste("hwm <- function() as.numeric(gsub('[^0-9]', '',",
          "grep('VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024"),
    "set.seed(1); d <- tovl_example; B <- 10",
    sprintf("invisible(%s)", case$code),
    sprintf("B <- %.0f; gc(); before <- hwm()", case$n_null),
    sprintf("seconds <- system.time(fit <- %s)[['elapsed']]", case$code),
    "cat(hwm() - before, object.size(fit) / 2^20, seconds, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  data.frame(test = case$test, n_null = case$n_null, peak_rise_mb = v[1], result_mb = v[2],
             peak_over_result = v[1] / v[2], seconds = v[3])
}

if (!file.exists("/proc/self/status")) stop("this benchmark reads /proc/self/status (Linux)")
table <- do.call(rbind, lapply(cases, one_case))
cat("Peak resident memory of the high-level tests over the size of their result\n")
cat("(one fresh process per row; cores available:", parallel::detectCores(), ")\n\n")
print(format(table, digits = 3), row.names = FALSE)
dir.create("bench/results", showWarnings = FALSE)
write.csv(table, "bench/results/peak-over-result.csv", row.names = FALSE)
