# Pieces the benchmark scripts share.

# The baseline `file` under bench/fixtures/ compiled and loaded.
load_baseline <- function(file) {
  dir <- tempfile(tools::file_path_sans_ext(file))
  dir.create(dir)
  file.copy(file.path("bench", "fixtures", file), dir)
  owd <- setwd(dir)
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", file),
                    stdout = FALSE, stderr = FALSE)
  setwd(owd)
  stopifnot(status == 0)
  dyn.load(file.path(dir, paste0(tools::file_path_sans_ext(file), .Platform$dynlib.ext)))
}
