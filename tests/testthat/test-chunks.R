# Scans run in parts (scan_control(chunk = )) and joined by combine_scans():
# the parts of one scan equal the whole scan, bit for bit; parts that are
# incomplete or of other scans are refused.

chunk_study <- function() {
  geno <- plink_genotypes(example_plink())
  set.seed(7)
  sets <- lapply(1:10, function(i) sample(geno$variants, 5))
  list(geno = geno, y = stats::setNames(tovl_example$y, geno$subjects),
       sets = stats::setNames(sets, sprintf("g%02d", 1:10)))
}

chunk_scan <- function(s, chunk = NULL, seed = 1, n_null = 300) {
  set.seed(seed)
  adaptive_test(s$y, s$geno, tovl_example$covariates, method = "simulation", n_null = n_null,
                sets = s$sets, per_variant = TRUE, control = scan_control(chunk = chunk))
}

test_that("four parts of a scan joined equal the whole scan, with its adjusted p-values", {
  s <- chunk_study()
  whole <- chunk_scan(s)
  after_whole <- .Random.seed
  parts <- lapply(c(3, 1, 4, 2), function(k) {
    part <- chunk_scan(s, c(k, 4))
    # Each part leaves the generator as the whole scan does.
    expect_identical(.Random.seed, after_whole)
    part
  })
  expect_identical(lengths(parts), c(2L, 2L, 3L, 3L))
  expect_identical(names(parts[[2]]), c("g01", "g02"))
  joined <- combine_scans(parts)
  expect_identical(joined, whole)
  expect_identical(combine_scans(parts[[4]], parts[[1]], parts[[3]], parts[[2]]), whole)
  table <- as.data.frame(joined)
  expect_identical(table, as.data.frame(whole))
  expect_identical(as.data.frame(joined, level = "variant"),
                   as.data.frame(whole, level = "variant"))
  expect_identical(table$p_adaptive_bh, stats::p.adjust(table$p_adaptive, "BH"))
  expect_identical(table$p_adaptive_bonferroni,
                   pmin(1, table$p_adaptive * nrow(table)))
  expect_identical(plot(joined, type = "genome"), plot(whole, type = "genome"))
  # A part has the p-values of the whole's rows but adjusts over its own sets.
  own <- as.data.frame(parts[[1]])
  expect_identical(own$p_adaptive, table$p_adaptive[6:7])
  expect_false(identical(own$p_adaptive_bh, table$p_adaptive_bh[6:7]))
})

test_that("scans of separate sets join with adjustments over all of them", {
  d <- tovl_example
  by_gene <- split(colnames(d$G), d$genes)
  set.seed(2)
  first <- adaptive_test(d$y, d$G, d$covariates, n_null = 200, sets = by_gene[1:2])
  second <- adaptive_test(d$y, d$G, d$covariates, n_null = 200, sets = by_gene[3])
  joined <- combine_scans(first, second)
  expect_identical(names(joined), names(by_gene))
  table <- as.data.frame(joined)
  expect_identical(table[1:2, c("set", "p_adaptive")],
                   as.data.frame(first)[, c("set", "p_adaptive")])
  expect_identical(table$p_adaptive_bh, stats::p.adjust(table$p_adaptive, "BH"))
  expect_error(combine_scans(first, first), "set 'A' is in more than one of the scans",
               fixed = TRUE)
})

test_that("incomplete parts, parts of other scans and mixtures are refused", {
  s <- chunk_study()
  part <- function(k, K = 3, ...) chunk_scan(s, c(k, K), ...)
  one <- part(1)
  two <- part(2)
  cases <- list(
    list(scans = list(one, two),
         says = "part 3 of 3 is missing: run it with scan_control(chunk = c(k, 3))"),
    list(scans = list(one), says = "parts 2, 3 of 3 are missing: run them"),
    list(scans = list(one, two, one), says = "part 1 of 3 is given twice"),
    list(scans = list(one, part(2, 4)), says = "scan 2 is a part of 4, scan 1 a part of 3"),
    list(scans = list(one, part(2, seed = 9)),
         says = "scan 2 (part 2 of 3) is of another scan than scan 1: its seed differs"),
    list(scans = list(one, part(2, n_null = 400)),
         says = "scan 2 (part 2 of 3) is of another scan than scan 1: its settings differ: n_null"),
    list(scans = list(one, chunk_scan(s)),
         says = "scan 2 is not a part of a scan (scan_control(chunk = )) but scan 1 is"),
    list(scans = list(one, "not a scan"), says = "give \"tovl_scan\" objects")
  )
  for (case in cases) {
    expect_error(combine_scans(case$scans), case$says, fixed = TRUE)
  }
  expect_error(scan_control(chunk = c(4, 3)), "chunk must be c(k, K)", fixed = TRUE)
  expect_error(adaptive_test(tovl_example$y, tovl_example$G[, 1:3],
                             control = scan_control(chunk = c(1, 2))),
               "chunk splits a scan: it needs sets to test", fixed = TRUE)
})
