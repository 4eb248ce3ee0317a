# A scan through future.batchtools' Slurm backend with the package's job
# template, on a one-node Slurm cluster started here on loopback
# (tools/slurm-cluster.sh), equals the sequential scan bit for bit, and its
# checkpoint fills as the jobs end. Run by tools/check-slurm.sh from the
# repository, after the package is installed.

test_that("a scan on a Slurm cluster equals the sequential scan, generator state too", {
  skip_if_not(identical(unname(Sys.info()[["effective_user"]]), "root"),
              "starting a Slurm cluster needs root")
  daemons <- c("munged", "slurmctld", "slurmd", "sbatch", "squeue")
  skip_if(any(!nzchar(Sys.which(daemons)) & !file.exists(file.path("/usr/sbin", daemons))),
          "Slurm (slurm-wlm) and munge are not installed")
  skip_if_not_installed("future.batchtools")
  dir <- tempfile("tovl-slurm-")
  script <- normalizePath(file.path(testthat::test_path(), "..", "..", "tools",
                                    "slurm-cluster.sh"))
  started <- system2(script, c("start", shQuote(dir)))
  on.exit({
    system2(script, c("stop", shQuote(dir)))
    unlink(dir, recursive = TRUE)
  }, add = TRUE)
  expect_identical(started, 0L)
  withr::local_envvar(SLURM_CONF = file.path(dir, "slurm.conf"))
  withr::local_options(future.cache.path = file.path(dir, "registries"), Tovl.progress = FALSE)

  geno <- plink_genotypes(file.path(system.file("extdata", package = "Tovl"), "tovl_example"))
  y <- stats::setNames(tovl_example$y, geno$subjects)
  set.seed(5)
  sets <- stats::setNames(lapply(1:4, function(i) sample(geno$variants, 6)), paste0("s", 1:4))
  scan <- function(...) {
    set.seed(11)
    adaptive_test(y, geno, tovl_example$covariates, n_null = 2000, sets = sets, ...)
  }
  sequential <- scan()
  after <- .Random.seed

  template <- system.file("templates", "slurm.tmpl", package = "Tovl")
  expect_true(nzchar(template))
  # Two jobs at a time on the node's two cores: one set per job here.
  previous <- future::plan(future.batchtools::batchtools_slurm, template = template,
                           workers = 2,
                           resources = list(ncpus = 1, memory = 500, walltime = "00:10:00"))
  on.exit(future::plan(previous), add = TRUE, after = FALSE)
  checkpoint <- file.path(dir, "checkpoint")
  on_slurm <- scan(control = scan_control(checkpoint = checkpoint))
  expect_identical(on_slurm, sequential)
  expect_identical(.Random.seed, after)
  expect_length(list.files(checkpoint, pattern = "^sets-"), 4L)
  # The sets ran as jobs of this cluster (kept by slurmctld for a while).
  jobs <- system2("squeue", c("-h", "-t", "all", "-o", "%j"), stdout = TRUE)
  expect_gte(length(jobs), 4L)
})
