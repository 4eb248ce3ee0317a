# The one loader of compiled fixtures (C or C++ sources), shared by the tests
# and by the benchmarks (bench/common.R sources this file). It uses nothing
# from testthat, so it runs in a plain Rscript as well.

# The source at `path` compiled with R CMD SHLIB in a temporary folder and
# loaded, once per session and path; `include` is a folder to add to the
# include path, `cxxflags` flags for a C++ source (the package's own
# -ffp-contract=off, for example).
load_fixture <- local({
  loaded <- list()
  function(path, include = NULL, cxxflags = NULL) {
    if (is.null(loaded[[path]])) {
      file <- basename(path)
      dir <- tempfile(tools::file_path_sans_ext(file))
      dir.create(dir)
      file.copy(path, dir)
      env <- c(if (!is.null(include)) paste0("PKG_CPPFLAGS=-I", shQuote(include)),
               if (!is.null(cxxflags)) paste0("PKG_CXXFLAGS=", shQuote(cxxflags)))
      owd <- setwd(dir)
      status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", file),
                        env = env, stdout = FALSE, stderr = FALSE)
      setwd(owd)
      if (status != 0) stop("cannot compile the fixture ", path, call. = FALSE)
      loaded[[path]] <<- dyn.load(file.path(
        dir, paste0(tools::file_path_sans_ext(file), .Platform$dynlib.ext)))
    }
    loaded[[path]]
  }
})

# The test fixture `file` under tests/testthat/fixtures/.
fixture_dll <- function(file, include = NULL) {
  load_fixture(test_path("fixtures", file), include)
}
