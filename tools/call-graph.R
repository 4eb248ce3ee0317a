# The package's dependency graphs, checked to flow one way. The R layer:
# for each file of R/, the other files whose functions it calls (by name, or
# passes as a value); S3 dispatch is not a call by name, so a generic's file
# does not depend on its methods'. The compiled core: for each folder of
# src/, the other folders whose headers its sources include; common/
# includes no other folder.
# Usage: Rscript tools/call-graph.R [R directory [src directory]]; prints
# both graphs, exits with status 1 and prints the loop (or common/'s
# includes) when there is one.

#' The top-level functions a parsed file defines, by name.
defined_functions <- function(exprs) {
  names <- character()
  for (e in exprs) {
    if (is.call(e) && (identical(e[[1L]], as.name("<-")) || identical(e[[1L]], as.name("="))) &&
        is.name(e[[2L]]) && is.call(e[[3L]]) && identical(e[[3L]][[1L]], as.name("function"))) {
      names <- c(names, as.character(e[[2L]]))
    }
  }
  names
}

#' The names a file uses as calls or values, less those it binds itself
#' (arguments and local variables), which would shadow another file's.
used_names <- function(file) {
  data <- utils::getParseData(parse(file, keep.source = TRUE))
  used <- data$text[data$token %in% c("SYMBOL_FUNCTION_CALL", "SYMBOL")]
  bound <- data$text[data$token %in% c("SYMBOL_FORMALS", "SYMBOL_SUB")]
  # Left sides of local assignments: a SYMBOL directly before LEFT_ASSIGN.
  terminals <- data[data$terminal, ]
  terminals <- terminals[order(terminals$line1, terminals$col1), ]
  before <- which(terminals$token == "LEFT_ASSIGN") - 1L
  locals <- terminals$text[before[before > 0 & terminals$token[before] == "SYMBOL" &
                                    terminals$col1[before] > 1L]]
  setdiff(unique(used), c(bound, locals))
}

#' The graph: a named list, for each file the files it depends on.
call_graph <- function(dir) {
  files <- sort(list.files(dir, pattern = "[.][Rr]$", full.names = TRUE))
  home <- list()
  for (f in files) {
    for (name in defined_functions(parse(f, keep.source = FALSE))) home[[name]] <- basename(f)
  }
  graph <- list()
  for (f in files) {
    used <- intersect(used_names(f), names(home))
    graph[[basename(f)]] <- setdiff(sort(unique(unlist(home[used]))), basename(f))
  }
  graph
}

#' A loop of the graph as the files along it, or NULL when there is none.
find_loop <- function(graph) {
  state <- stats::setNames(rep(0L, length(graph)), names(graph))
  path <- character()
  visit <- function(node) {
    state[[node]] <<- 1L
    path <<- c(path, node)
    for (next_node in graph[[node]]) {
      if (state[[next_node]] == 1L) return(c(path[match(next_node, path):length(path)], next_node))
      if (state[[next_node]] == 0L) {
        loop <- visit(next_node)
        if (!is.null(loop)) return(loop)
      }
    }
    state[[node]] <<- 2L
    path <<- path[-length(path)]
    NULL
  }
  for (node in names(graph)) {
    if (state[[node]] == 0L) {
      loop <- visit(node)
      if (!is.null(loop)) return(loop)
    }
  }
  NULL
}

#' The folder graph of the compiled core: a named list, for each folder of
#' `dir` (top-level sources under "."), the other folders whose files its
#' sources include by a quoted path ("folder/file.h").
include_graph <- function(dir) {
  files <- list.files(dir, pattern = "[.](h|cpp)$", recursive = TRUE)
  folder_of <- function(path) ifelse(grepl("/", path), sub("/.*", "", path), ".")
  graph <- list()
  for (f in files) {
    lines <- readLines(file.path(dir, f), warn = FALSE)
    included <- sub('^\\s*#\\s*include\\s+"([^"]+)".*$', "\\1",
                    grep('^\\s*#\\s*include\\s+"', lines, value = TRUE))
    from <- folder_of(f)
    graph[[from]] <- sort(unique(c(graph[[from]], setdiff(folder_of(included), from))))
  }
  graph[sort(names(graph))]
}

#' The problems of an include graph, as lines; none when it flows one way.
include_problems <- function(graph) {
  problems <- character()
  if (length(graph[["common"]]) > 0L) {
    problems <- paste0("common/ includes ", paste0(graph[["common"]], "/", collapse = ", "))
  }
  loop <- find_loop(lapply(graph, intersect, names(graph)))
  if (!is.null(loop)) problems <- c(problems, paste("loop:", paste(loop, collapse = " -> ")))
  problems
}

print_graph <- function(graph) {
  for (node in names(graph)) {
    cat(node, " -> ", paste(graph[[node]], collapse = ", "), "\n", sep = "")
  }
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  graph <- call_graph(if (length(args) > 0L) args[1L] else "R")
  print_graph(graph)
  loop <- find_loop(graph)
  if (!is.null(loop)) {
    cat("loop: ", paste(loop, collapse = " -> "), "\n", sep = "")
    quit(status = 1L)
  }
  cat("no loop\n")
  includes <- include_graph(if (length(args) > 1L) args[2L] else "src")
  print_graph(includes)
  problems <- include_problems(includes)
  if (length(problems) > 0L) {
    cat(problems, sep = "\n")
    quit(status = 1L)
  }
  cat("includes flow one way\n")
}
