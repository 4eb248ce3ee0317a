# Independent R computations for the permutation null statistics: the
# ordering of the row shuffle written out step by step, the products in the
# summation order of each shape, a generator that hands out chosen uniforms
# so that tests can pick the order keys, and keys that exhaust the depth
# budget of the ordering.

# The ordering works on 0-based positions of an environment holding the
# keys and rows of the pairs; `less` is the one comparison of keys.
ord_state <- function(keys, less) {
  s <- new.env()
  s$key <- keys
  s$row <- seq_along(keys)
  s$less <- less
  s$heap_sorted <- list()
  s
}

ord_less_at <- function(s, i, j) s$less(s$key[i + 1], s$key[j + 1])

ord_take <- function(s, i) list(key = s$key[i + 1], row = s$row[i + 1])

ord_put <- function(s, i, v) {
  s$key[i + 1] <- v$key
  s$row[i + 1] <- v$row
}

ord_move <- function(s, from, to) ord_put(s, to, ord_take(s, from))

ord_swap <- function(s, i, j) {
  v <- ord_take(s, i)
  ord_move(s, j, i)
  ord_put(s, j, v)
}

ord_depth_budget <- function(n) {
  floor_log2 <- 0
  while (n > 1) {
    n <- n %/% 2
    floor_log2 <- floor_log2 + 1
  }
  2 * floor_log2
}

ord_median_to_first <- function(s, a, b, c) {
  if (ord_less_at(s, a, b)) {
    if (ord_less_at(s, b, c)) {
      ord_swap(s, a, b)
    } else if (ord_less_at(s, a, c)) {
      ord_swap(s, a, c)
    }
  } else if (!ord_less_at(s, a, c)) {
    if (ord_less_at(s, b, c)) ord_swap(s, a, c) else ord_swap(s, a, b)
  }
}

# Partitions [first + 1, last) around the key at `first`; returns the cut.
ord_partition <- function(s, first, last) {
  p <- s$key[first + 1]
  left <- first + 1
  right <- last
  repeat {
    while (s$less(s$key[left + 1], p)) left <- left + 1
    right <- right - 1
    while (s$less(p, s$key[right + 1])) right <- right - 1
    if (!(left < right)) return(left)
    ord_swap(s, left, right)
    left <- left + 1
  }
}

# Sifts v down from `hole` in the heap of `len` pairs starting at `base`.
# v is forced first: it may be a promise reading the hole's old content.
ord_sift_down <- function(s, base, hole, len, v) {
  force(v)
  top <- hole
  while (hole < (len - 1) %/% 2) {
    child <- 2 * hole + 2
    if (ord_less_at(s, base + child, base + child - 1)) child <- child - 1
    ord_move(s, base + child, base + hole)
    hole <- child
  }
  if (len %% 2 == 0 && hole == (len - 2) %/% 2) {
    ord_move(s, base + 2 * hole + 1, base + hole)
    hole <- 2 * hole + 1
  }
  while (hole > top && s$less(s$key[base + (hole - 1) %/% 2 + 1], v$key)) {
    ord_move(s, base + (hole - 1) %/% 2, base + hole)
    hole <- (hole - 1) %/% 2
  }
  ord_put(s, base + hole, v)
}

ord_heap_sort <- function(s, first, len) {
  s$heap_sorted[[length(s$heap_sorted) + 1]] <- c(first = first, len = len)
  for (h in seq((len - 2) %/% 2, 0)) {
    ord_sift_down(s, first, h, len, ord_take(s, first + h))
  }
  heap_len <- len
  while (heap_len > 1) {
    heap_len <- heap_len - 1
    v <- ord_take(s, first + heap_len)
    ord_move(s, first, first + heap_len)
    ord_sift_down(s, first, 0, heap_len, v)
  }
}

ord_partition_phase <- function(s, first, last, budget) {
  while (last - first > 16) {
    if (budget == 0) {
      ord_heap_sort(s, first, last - first)
      return(invisible())
    }
    budget <- budget - 1
    ord_median_to_first(s, first, first + (last - first) %/% 2, last - 1)
    cut <- ord_partition(s, first, last)
    ord_partition_phase(s, cut, last, budget)
    last <- cut
  }
}

# Scanning past the front would read key[0], a zero-length value, and stop
# the loop with an error rather than pass unnoticed.
ord_plain_insertion <- function(s, q) {
  v <- ord_take(s, q)
  place <- q
  while (s$less(v$key, s$key[place])) {
    ord_move(s, place - 1, place)
    place <- place - 1
  }
  ord_put(s, place, v)
}

ord_guarded_insertion <- function(s, q) {
  if (ord_less_at(s, q, 0)) {
    v <- ord_take(s, q)
    for (p in seq(q, 1)) ord_move(s, p - 1, p)
    ord_put(s, 0, v)
  } else {
    ord_plain_insertion(s, q)
  }
}

# The rows (1-based) of the pairs in their sorted order; attribute
# "heap_sorted" lists the ranges (0-based first, length) heap-sort handled.
# An infinite `budget` shows what the order would be without heap-sort.
ref_order_pairs <- function(keys, less = function(a, b) a < b,
                            budget = ord_depth_budget(length(keys))) {
  n <- length(keys)
  s <- ord_state(keys, less)
  if (n > 0) {
    ord_partition_phase(s, 0, n, budget)
    guarded_end <- min(n, 16)
    for (q in seq_len(guarded_end - 1)) ord_guarded_insertion(s, q)
    for (q in seq_len(n - guarded_end) + guarded_end - 1) {
      ord_plain_insertion(s, q)
    }
  }
  structure(s$row, heap_sorted = s$heap_sorted)
}

# The fixture generator of chosen uniforms, compiled and loaded once per
# session.
queued_unif_dll <- local({
  dll <- NULL
  function() {
    if (is.null(dll)) {
      dir <- tempfile("queued_unif")
      dir.create(dir)
      file.copy(test_path("fixtures", "queued_unif.c"), dir)
      owd <- setwd(dir)
      status <- system2(file.path(R.home("bin"), "R"),
                        c("CMD", "SHLIB", "queued_unif.c"),
                        stdout = FALSE, stderr = FALSE)
      setwd(owd)
      stopifnot(status == 0)
      dll <<- dyn.load(file.path(dir, paste0("queued_unif",
                                             .Platform$dynlib.ext)))
    }
    dll
  }
})

# Runs `expr` with R's generator handing out uniforms that make
# Rf_runif(0, 32767) truncate to `keys`, in order; returns the value of
# list(value = the value of `expr`, drawn = the number of uniforms drawn).
with_order_keys <- function(keys, expr) {
  dll <- queued_unif_dll()
  .C(getNativeSymbolInfo("queue_uniforms", dll),
     as.double((keys + 0.5) / 32767), length(keys))
  old_kind <- RNGkind()[1]
  RNGkind("user-supplied")
  on.exit(RNGkind(old_kind), add = TRUE)
  value <- force(expr)
  drawn <- .C(getNativeSymbolInfo("uniforms_drawn", dll), n = 0L)$n
  list(value = value, drawn = drawn)
}

# Keys on which every partition of the ordering splits off almost nothing,
# so the depth budget runs out and heap-sort takes the rest. Built by an
# adversary that decides keys only when the ordering compares them: of two
# undecided keys compared, the one more recently compared stays undecided
# (it is likely the pivot) and the other gets the next smallest key. After
# `n_decided` keys the adversary stops deciding, so the keys left undecided
# all tie at the largest value, n.
budget_exhausting_keys <- function(n, n_decided) {
  key <- rep(n, n)
  undecided <- rep(TRUE, n)
  n_given <- 0
  candidate <- 0
  decide <- function(x) {
    key[x] <<- n_given
    n_given <<- n_given + 1
    undecided[x] <<- FALSE
  }
  less <- function(a, b) {
    if (undecided[a] && undecided[b] && n_given < n_decided) {
      if (a == candidate) decide(a) else decide(b)
    }
    if (undecided[a]) candidate <<- a else if (undecided[b]) candidate <<- b
    key[a] < key[b]
  }
  ref_order_pairs(seq_len(n), less)
  key
}

# Sums of the terms left to right from the first term, as Armadillo's own
# code for small square factors computes each element of a product.
lead_product <- function(a, b) {
  out <- matrix(0, nrow(a), ncol(b))
  for (i in seq_len(nrow(a))) for (j in seq_len(ncol(b))) {
    out[i, j] <- Reduce(`+`, a[i, ] * b[, j])
  }
  out
}

small_square <- function(m) nrow(m) == ncol(m) && nrow(m) <= 4

# The product a %*% b as Armadillo forms it: its own code when the shape
# rule picks a small square factor, otherwise R's reference BLAS, which adds
# the same terms in the same order but to a leading 0 (so the two differ
# only in the sign of an exact zero).
ref_product <- function(a, b) {
  if (length(a) == 0 || length(b) == 0) return(matrix(0, nrow(a), ncol(b)))
  small <- if (nrow(a) == 1) {
    small_square(b)
  } else if (ncol(b) == 1) {
    small_square(a)
  } else {
    small_square(a) && small_square(b) && nrow(a) == nrow(b)
  }
  if (small) lead_product(a, b) else seq_product(a, b)
}
