# Checkpoints: a scan killed mid-way resumes from its directory to the table
# of an uninterrupted scan, each set run once; a checkpoint of another scan
# is refused, naming what differs.

checkpoint_sets <- function() {
  set.seed(3)
  sets <- lapply(1:16, function(i) sample(colnames(tovl_example$G), 6))
  stats::setNames(sets, paste0("s", 1:16))
}

# The sets kept in a checkpoint directory, by file.
checkpointed <- function(dir) {
  files <- list.files(dir, pattern = "^sets-", full.names = TRUE)
  lapply(files, function(f) readRDS(f)$at)
}

test_that("a scan killed after half its blocks resumes to the uninterrupted table", {
  skip_under_checkers()
  dir <- tempfile("checkpoint")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  call <- sprintf(paste("adaptive_test(d$y, d$G, d$covariates, n_null = 12000, stopping = 'none',",
                        "sets = sets, control = scan_control(checkpoint = '%s'))"), dir)
  # Sequential: four blocks of four sets, each written as it ends.
  lines <- start_child_r(c(
    "library(Tovl)", "d <- tovl_example",
    "checkpoint_sets <- ", deparse(checkpoint_sets, control = NULL),
    "sets <- checkpoint_sets()",
    "cat('pid', Sys.getpid(), '\\n')",
    paste("set.seed(1); scan <-", call),
    "cat('finished\\n')"))
  started <- wait_for_line(lines, "^pid ")
  pid <- as.integer(sub("^pid (\\d+).*", "\\1", grep("^pid ", started, value = TRUE)[1]))
  skip_if(is.na(pid), "the child R did not start")
  deadline <- Sys.time() + 120
  while (length(checkpointed(dir)) < 2L && Sys.time() < deadline) Sys.sleep(0.02)
  tools::pskill(pid, tools::SIGKILL)
  Sys.sleep(0.2)
  done <- checkpointed(dir)
  expect_false("finished" %in% trimws(lines()), info = paste(lines(), collapse = "\n"))
  expect_gte(length(done), 2L)
  expect_lt(length(unlist(done)), 16L)
  # A half-written file, as a kill during a write leaves, is not read.
  writeLines("partial", file.path(dir, ".partial-x"))
  d <- tovl_example
  sets <- checkpoint_sets()
  set.seed(1)
  expect_message(resumed <- eval(parse(text = call)),
                 sprintf("%d of 16 sets done, running the other %d", length(unlist(done)),
                         16L - length(unlist(done))), fixed = TRUE)
  after_resume <- .Random.seed
  set.seed(1)
  whole <- adaptive_test(d$y, d$G, d$covariates, n_null = 12000, stopping = "none", sets = sets)
  expect_identical(resumed, whole)
  expect_identical(as.data.frame(resumed), as.data.frame(whole))
  expect_identical(after_resume, .Random.seed)
  # Every set in the directory once: none lost, none run twice.
  expect_identical(sort(unlist(checkpointed(dir))), 1:16)
  # Once complete, the same call reads every set and runs none.
  set.seed(1)
  expect_message(again <- eval(parse(text = call)), "16 of 16 sets done, running the other 0")
  expect_identical(again, whole)
})

test_that("a checkpoint of another scan is refused, naming what differs", {
  d <- tovl_example
  sets <- split(colnames(d$G), d$genes)
  dir <- tempfile("checkpoint")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  scan <- function(seed = 1, y = d$y, n_null = 200, sets_ = sets, G = d$G, ...) {
    set.seed(seed)
    adaptive_test(y, G, d$covariates, n_null = n_null, sets = sets_, ...,
                  control = scan_control(checkpoint = dir))
  }
  first <- scan()
  G <- d$G
  G[1, 1] <- 2 - G[1, 1]
  cases <- list(
    list(args = list(seed = 2), says = "its seed differs"),
    list(args = list(n_null = 300), says = "its settings differ: n_null"),
    list(args = list(powers = c(1, 2)), says = "its settings differ: powers"),
    list(args = list(y = rev(d$y)), says = "its trait, covariates or null model"),
    list(args = list(G = G), says = "its genotypes or features differ"),
    list(args = list(sets_ = sets[1:2]), says = "its sets differ (3 there, 2 in this call")
  )
  for (case in cases) {
    expect_error(do.call(scan, case$args),
                 paste0("checkpoint: '", normalizePath(dir), "' holds another scan: ", case$says),
                 fixed = TRUE)
  }
  # The refusals left the checkpoint as it was.
  expect_identical(suppressMessages(scan()), first)
  # Finished sets without the record of their scan are no one's.
  unlink(file.path(dir, "scan.rds"))
  expect_error(scan(), "holds finished sets but not the record of their scan", fixed = TRUE)
  expect_error(adaptive_test(d$y, d$G[, 1:3], control = scan_control(checkpoint = dir)),
               "checkpoint keeps the finished sets of a scan: it needs sets to test",
               fixed = TRUE)
})
