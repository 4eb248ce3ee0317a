# The memory of this R process as the kernel reports it in /proc, and child
# R processes under an address-space limit. Tests that need either skip where
# the system does not offer it.

# Field `key` of /proc/self/status (VmRSS resident, VmHWM its peak) in MB.
process_status_mb <- function(key) {
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

resident_mb <- function() process_status_mb("VmRSS")

# Peak resident memory (MB) that `expr` adds to this process.
peak_mb_of <- function(expr) {
  skip_if_not(file.access("/proc/self/clear_refs", 2) == 0,
              "no writable /proc/self/clear_refs")
  gc()
  writeLines("5", "/proc/self/clear_refs")  # restart the high-water mark
  before <- resident_mb()
  force(expr)
  process_status_mb("VmHWM") - before
}

# Runs `call` (R code text) in a fresh R process whose address space is
# limited to 4 GB, after set.seed(1); returns what it printed, ending in the
# lines "class: <first class>" and "message: <message>" of its R error.
failure_in_limited_process <- function(call) {
  # Sanitizer and valgrind runtimes cannot start under this limit.
  skip_if(nzchar(Sys.getenv("TOVL_SANITIZED")), "address-space limit under a checker")
  skip_if_not(nzchar(Sys.which("bash")), "no bash to set the limit")
  limit <- "ulimit -v 4000000"
  skip_if_not(system2("bash", c("-c", shQuote(limit)), stdout = FALSE,
                      stderr = FALSE) == 0, "no address-space limit")
  code <- sprintf(paste(
    ".libPaths(c('%s', .libPaths())); library(Tovl); set.seed(1);",
    "e <- tryCatch(%s, error = function(e) e);",
    "cat('\\nclass:', class(e)[1], '\\nmessage:', conditionMessage(e), '\\n')"),
    dirname(find.package("Tovl")), call)
  rscript <- file.path(R.home("bin"), "Rscript")
  suppressWarnings(system2("bash", c("-c", shQuote(sprintf(
    "%s; %s -e %s", limit, rscript, shQuote(code)))),
    stdout = TRUE, stderr = TRUE))
}

# Checks that memory exhaustion in `call` reaches R as std::bad_alloc, after
# Armadillo's out-of-memory line.
expect_out_of_memory <- function(call) {
  out <- failure_in_limited_process(call)
  expect_true("error: arma::memory::acquire(): out of memory" %in% out)
  expect_true("class: std::bad_alloc " %in% out)
  expect_true("message: std::bad_alloc " %in% out)
}

# Runs `call` (R code text) after set.seed(1) in a fresh R process whose
# address space is limited to what a loaded session maps plus `extra_mb`;
# returns the exit status and, when the process lived, list(value, state):
# the call's value or R error and the generator state after it.
outcome_in_limited_process <- function(call, extra_mb) {
  skip_if(nzchar(Sys.getenv("TOVL_SANITIZED")), "address-space limit under a checker")
  skip_if_not(nzchar(Sys.which("bash")), "no bash to set the limit")
  skip_if_not(file.exists("/proc/self/status"), "no /proc/self/status")
  rscript <- file.path(R.home("bin"), "Rscript")
  load <- sprintf(".libPaths(c('%s', .libPaths())); library(Tovl);",
                  dirname(find.package("Tovl")))
  size_kb <- as.numeric(system2(rscript, c("-e", shQuote(paste(load,
    "cat(gsub('[^0-9]', '', grep('^VmSize', readLines('/proc/self/status'), value = TRUE)))"))),
    stdout = TRUE))
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  code <- sprintf(paste(load, "set.seed(1); v <- tryCatch(%s, error = function(e) e);",
                        "saveRDS(list(value = v, state = .Random.seed), '%s')"), call, file)
  status <- suppressWarnings(system2("bash", c("-c", shQuote(sprintf(
    "ulimit -v %.0f; %s -e %s", size_kb + 1024 * extra_mb, rscript, shQuote(code)))),
    stdout = FALSE, stderr = FALSE))
  list(status = status, outcome = if (file.exists(file)) readRDS(file))
}

# The size (MB) of R's vector heap now. R refuses a vector limit
# (mem.maxVSize) below it and allocates within it without growing it, so a
# test that makes an allocation fail limits the heap to just above its size
# and allocates more than the whole heap.
vector_heap_mb <- function() gc()["Vcells", 4L]

# Limits R's vector heap to `extra_mb` above its size now; the caller lifts
# the limit with mem.maxVSize(Inf).
limit_vector_heap <- function(extra_mb) {
  limit <- vector_heap_mb() + extra_mb
  # R keeps its old limit when it refuses one; it reports limits in whole
  # vector cells.
  stopifnot(abs(mem.maxVSize(limit) - limit) < 1)
}
