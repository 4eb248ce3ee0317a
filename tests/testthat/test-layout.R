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

test_that("the folders of src/ include each other one way, common/ none of them", {
  tool <- file.path("..", "..", "tools", "call-graph.R")
  src <- file.path("..", "..", "src")
  skip_if_not(file.exists(tool) && dir.exists(src), "not run from the source tree")
  graph_tool <- new.env()
  sys.source(tool, graph_tool)
  graph <- graph_tool$include_graph(src)
  expect_true(all(c("common", "engines", "entry", "generators") %in% names(graph)))
  expect_identical(graph$engines, "common")
  expect_identical(graph_tool$include_problems(graph), character())
  # common/ reaching into a routine's folder, which includes it back; a
  # system header and a same-folder header count for nothing.
  dir <- withr::local_tempdir()
  dir.create(file.path(dir, "common"))
  dir.create(file.path(dir, "generators"))
  writeLines(c("#include <vector>", '#include "common/b.h"', '  #  include "generators/g.h"'),
             file.path(dir, "common", "a.h"))
  writeLines("#include \"common/a.h\"", file.path(dir, "generators", "g.cpp"))
  graph <- graph_tool$include_graph(dir)
  expect_identical(graph$common, "generators")
  expect_identical(graph_tool$include_problems(graph),
                   c("common/ includes generators/", "loop: common -> generators -> common"))
})
