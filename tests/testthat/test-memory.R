# Requests bigger than the memory this process may use: refused at once,
# naming the count and the amount, before anything is allocated or drawn.

# The text of the refusal of `name` = `value`, up to the amount needed.
refusal_pattern <- function(name, value, limit) {
  sprintf("^%s = %d needs ([0-9.]+) GiB of memory, more than %s \\(%.1f GiB\\)$",
          name, as.integer(value), names(limit), limit / 2^30)
}

test_that("the memory is the smaller of physical memory and the address-space limit", {
  shell <- function(command) {
    suppressWarnings(as.numeric(system2("bash", c("-c", shQuote(command)), stdout = TRUE)))
  }
  physical <- shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo") * 1024
  address_space <- shell("ulimit -v") * 1024  # NA when unlimited
  skip_if(is.na(physical) && is.na(address_space), "neither limit can be read here")
  expect_identical(unname(Tovl:::machine_memory()), min(physical, address_space, na.rm = TRUE))
})

test_that("every wrapper and test refuses a count whose tables outgrow the memory", {
  limit <- Tovl:::machine_memory()
  skip_if(is.infinite(limit), "the memory of this machine cannot be read")
  # A null table of twice the memory, with enough statistics per row that
  # its rows stay a 32-bit count; before this refusal existed its first
  # allocation failed at once, so the test never fills the machine.
  n_stat <- ceiling(2 * limit / 8 / 1e9)
  n <- ceiling(2 * limit / 8 / n_stat)
  table_gib <- 8 * n * n_stat / 2^30
  powers <- seq_len(n_stat)
  t_obs <- rep(1, n_stat)
  set.seed(4)
  x <- matrix(rnorm(12), 6, 2)
  y <- rnorm(6)
  calls <- list(
    n_sim = quote(simulate_null(diag(2), powers, n)),
    n_perm = quote(permute_null(t(x), y, powers, n)),
    n_sim = quote(simulate_grouped(diag(2), diag(3), 1, powers, n, t_obs)),
    n_perm = quote(perm_pvalues(x, y, t_obs, powers, n)),
    n_perm = quote(perm_pvalues_weighted(x, y, t_obs, powers, c(1, 2), n)),
    # The high-level tests stream such counts; a scan that keeps its null
    # statistics cannot.
    n_null = quote(adaptive_test(y, list(x), powers = powers, n_null = n, keep_null = TRUE)),
    n_null = quote(adaptive_test(y, list(x), powers = powers, method = "simulation",
                                 n_null = n, keep_null = TRUE)),
    n_null = quote(adaptive_test_summary(list(c(1, 2)), diag(2), powers = powers, n_null = n,
                                         keep_null = TRUE)),
    n_null = quote(adaptive_test_grouped(list(diag(2)), diag(2), diag(2), 1, powers,
                                         n_null = n, keep_null = TRUE))
  )
  for (i in seq_along(calls)) {
    label <- deparse(calls[[i]])
    set.seed(5)
    message <- tryCatch(eval(calls[[i]]), error = conditionMessage)
    pattern <- refusal_pattern(names(calls)[i], n, limit)
    if (names(calls)[i] == "n_null") {
      streamed <- "); with keep_null = FALSE the null draws are streamed in bounded memory$"
      pattern <- sub("\\)\\$$", streamed, pattern)
    }
    expect_match(message, pattern, info = label)
    expect_gte(as.numeric(sub(pattern, "\\1", message)), table_gib - 0.1)
    expect_identical(.Random.seed, state_after(5, NULL), info = label)
  }
})

test_that("a count past the address-space limit is refused by name", {
  # 600 million statistics of one permutation each: 4.5 GiB of scratch
  # under a 4 GB limit (which the helper sets).
  out <- failure_in_limited_process("perm_pvalue(matrix(1, 2, 1), c(1, 2), 1, 6e8)")
  expect_true("class: simpleError " %in% out, info = paste(out, collapse = "\n"))
  message <- sub("^message: (.*) $", "\\1", grep("^message:", out, value = TRUE))
  limit <- c(`the process's address-space limit` = 4000000 * 1024)
  expect_match(message, refusal_pattern("n_perm", 6e8, limit))
})

test_that("the memory rule reads the compiled routines' bounds", {
  limits <- Tovl:::compiled_limits()
  expect_named(limits, c("batch_bytes", "team_bytes", "max_batch_items", "max_threads"))
  # The bounds are the ones the routines enforce.
  run <- function() simulate_null(diag(2), 1, 10)
  old <- options(Tovl.threads = limits[["max_threads"]] + 1, Tovl.batch_size = NULL)
  on.exit(options(old))
  expect_error(run(), sprintf("from 1 to %d", limits[["max_threads"]]), fixed = TRUE)
  options(Tovl.threads = 2, Tovl.batch_size = limits[["max_batch_items"]] + 1)
  expect_error(run(), sprintf("from 1 to %d", limits[["max_batch_items"]]), fixed = TRUE)
  # A column of n statistics per counting thread, the threads beyond the
  # first sharing the team's bytes.
  n <- 1e6
  expect_identical(Tovl:::counting_doubles(n, 1e4),
                   n * (1 + floor(limits[["team_bytes"]] / 8 / n)))
})
