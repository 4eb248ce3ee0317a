# What identifies a scan (its fingerprint: sets, inputs, settings, seed),
# and the checkpoint directory that keeps a scan's finished sets on disk
# so that the same call after a crash runs only the rest.

#' The fingerprint of a scan of `jobs` by the set function `fun` on
#' `streams`: its set names, digests of its inputs and of the set function
#' (the trait, covariates and settings it holds), its settings themselves
#' (to name a difference) and its first stream (the others follow from it).
#' @noRd
scan_fingerprint <- function(jobs, labels, fun, streams) {
  held <- environment(fun)
  list(sets = labels, inputs = object_digest(jobs), model = object_digest(fun),
       settings = if (is.environment(held)) get0("settings", held, inherits = FALSE),
       seed = if (length(streams) > 0L) streams[[1L]])
}

#' The MD5 digest of an R object, as serialized.
#' @noRd
object_digest <- function(x) {
  path <- tempfile("tovl-digest")
  on.exit(unlink(path), add = TRUE)
  con <- file(path, "wb")
  serialize(x, con, version = 3L)
  close(con)
  unname(tools::md5sum(path))
}

#' What makes the scan of fingerprint `found` another scan than that of
#' `wanted`, in words; `NULL` when they are the same.
#' @noRd
fingerprint_difference <- function(found, wanted) {
  if (!identical(found$sets, wanted$sets)) {
    return(sprintf("its sets differ (%d there, %d in this call, or other names)",
                   length(found$sets), length(wanted$sets)))
  }
  if (!identical(found$inputs, wanted$inputs)) return("its genotypes or features differ")
  fields <- union(names(found$settings), names(wanted$settings))
  changed <- Filter(function(f) !identical(found$settings[[f]], wanted$settings[[f]]), fields)
  if (length(changed) > 0L) {
    return(sprintf("its settings differ: %s", paste(changed, collapse = ", ")))
  }
  if (!identical(found$model, wanted$model)) {
    return("its trait, covariates or null model (or another setting) differ")
  }
  if (!identical(found$seed, wanted$seed)) {
    return("its seed differs (the state of the generator before the call)")
  }
  NULL
}

#' The checkpoint of a scan in `dir`: made, with the scan's fingerprint,
#' when new; else checked to be of the same scan. Returns the finished
#' sets kept there (their positions `at` in the scan and their results).
#' @noRd
open_checkpoint <- function(dir, fingerprint) {
  record <- file.path(dir, "scan.rds")
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE)) {
    stop_arg("checkpoint: cannot create the directory '", dir, "'")
  }
  if (!file.exists(record)) {
    if (length(list.files(dir, pattern = "^sets-")) > 0L) {
      stop_arg("checkpoint: '", dir, "' holds finished sets but not the record of their scan ",
               "(scan.rds); use another directory, or remove this one to start anew")
    }
    save_atomically(fingerprint, record)
    return(list(at = integer(), results = list()))
  }
  found <- tryCatch(readRDS(record), error = function(e) NULL)
  if (is.null(found)) {
    stop_arg("checkpoint: '", record, "' cannot be read; remove the directory '", dir,
             "' to start the scan anew")
  }
  difference <- fingerprint_difference(found, fingerprint)
  if (!is.null(difference)) {
    stop_arg("checkpoint: '", dir, "' holds another scan: ", difference,
             "; use another directory, or remove this one to start anew")
  }
  read_checkpoint(dir)
}

#' The finished sets kept in the checkpoint `dir`, each once.
#' @noRd
read_checkpoint <- function(dir) {
  files <- list.files(dir, pattern = "^sets-.*\\.rds$", full.names = TRUE)
  blocks <- lapply(files, function(f) {
    tryCatch(readRDS(f), error = function(e) {
      stop_arg("checkpoint: '", f, "' cannot be read; remove it to run its sets again")
    })
  })
  at <- unlist(lapply(blocks, `[[`, "at"))
  results <- unlist(lapply(blocks, `[[`, "results"), recursive = FALSE)
  # Two jobs of a scan's parts may have finished the same set.
  keep <- !duplicated(at)
  list(at = at[keep], results = results[keep])
}

#' Writes the results of the sets at positions `at` to the checkpoint
#' `dir`, in a file of its own.
#' @noRd
write_checkpoint <- function(dir, at, results) {
  name <- sprintf("sets-%d-%d-%s.rds", at[1L], length(at), basename(tempfile("")))
  save_atomically(list(at = at, results = results), file.path(dir, name))
}

#' `saveRDS(x, path)` so that `path` is either absent or whole: written to
#' a temporary file beside it, then renamed.
#' @noRd
save_atomically <- function(x, path) {
  partial <- tempfile(".partial-", tmpdir = dirname(path))
  ok <- tryCatch({
    saveRDS(x, partial)
    file.rename(partial, path)
  }, error = function(e) FALSE)
  if (!isTRUE(ok)) {
    unlink(partial)
    stop_arg("checkpoint: cannot write '", path, "'")
  }
  invisible(path)
}

#' The positions of the sets of part k of K of a scan of `n` sets: in
#' order, the parts' sizes differing by at most one.
#' @noRd
chunk_sets <- function(chunk, n) {
  if (is.null(chunk)) return(seq_len(n))
  k <- chunk[1L]
  parts <- chunk[2L]
  bounds <- floor(seq(0, parts) * n / parts)
  seq_len(n)[seq_len(n) > bounds[k] & seq_len(n) <= bounds[k + 1L]]
}
