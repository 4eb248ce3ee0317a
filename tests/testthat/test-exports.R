# R finds the entry points by their plain symbol names (nothing is
# registered), and the routines and helpers are exported under theirs.

test_that("every entry point, routine and helper is exported by name", {
  names <- c("Tovl_calcT0sim", "Tovl_calcT0", "Tovl_calcT0simM2",
             "calcT0sim", "calcT0", "calcT0simM2",
             "R_get_pv", "R_get_pvs", "R_get_pvs2", "get_pv", "get_pvs",
             "get_pvs2", "random_int", "double_permute", "abss")
  for (name in names) expect_true(is.loaded(name, PACKAGE = "Tovl"), info = name)
})
