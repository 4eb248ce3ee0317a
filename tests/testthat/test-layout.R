# The layout of the R layer: its files call each other without a loop, as
# tools/call-graph.R finds them (only from the source tree).

test_that("the files of R/ call each other without a loop", {
  tool <- file.path("..", "..", "tools", "call-graph.R")
  skip_if_not(file.exists(tool), "not run from the source tree")
  graph_tool <- new.env()
  sys.source(tool, graph_tool)
  graph <- graph_tool$call_graph(file.path("..", "..", "R"))
  expect_gt(length(graph), 20L)
  expect_null(graph_tool$find_loop(graph))
  # A loop through three files, and a local variable that only shadows a
  # function of another file.
  dir <- withr::local_tempdir()
  writeLines("a <- function() b()", file.path(dir, "a.R"))
  writeLines("b <- function() { d <- 1; c_() + d }", file.path(dir, "b.R"))
  writeLines(c("c_ <- function() a()", "d <- function() 2"), file.path(dir, "c.R"))
  writeLines("e <- function(x) lapply(x, a)", file.path(dir, "e.R"))
  graph <- graph_tool$call_graph(dir)
  expect_identical(graph$b.R, "c.R")
  expect_identical(graph$e.R, "a.R")
  expect_identical(graph_tool$find_loop(graph), c("a.R", "b.R", "c.R", "a.R"))
})
