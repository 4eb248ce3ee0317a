# Plots of scans and tests: the QQ plot and the plot along the genome draw,
# print the genomic inflation factor and return it; positions are checked;
# legends go where they cover no data.

# A scan of 40 sets of 3 scores whose variance is inflated 1.7-fold, so that
# the inflation factor is far from 1.
inflated_scan <- function() {
  set.seed(31)
  U <- lapply(1:40, function(i) rnorm(3) * 1.3)
  names(U) <- sprintf("g%02d", 1:40)
  adaptive_test_summary(U, diag(3), powers = c(1, 2, Inf), n_null = 99)
}

lambda_of <- function(p) median(qchisq(p, 1, lower.tail = FALSE)) / qchisq(0.5, 1)

# The value in the "lambda == value" legend entry of the last plot drawn.
printed_lambda <- function() {
  for (entry in recordPlot()[[1]]) {
    for (arg in entry[[2]]) {
      if (is.expression(arg) && is.call(arg[[1]]) && identical(arg[[1]][[2]], quote(lambda))) {
        return(as.numeric(arg[[1]][[3]]))
      }
    }
  }
  NA_real_
}

test_that("plot() of a scan prints and returns the inflation factor of its p-values", {
  scan <- inflated_scan()
  table <- as.data.frame(scan)
  positions <- data.frame(set = rev(table$set), chromosome = rep(c("X", "2", "10", "1"), 10),
                          position = seq(1e5, by = 2.5e6, length.out = 40))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  cases <- list(
    list(quote(plot(scan)), table$p_adaptive),
    list(quote(plot(scan, power = Inf)), table$p_Inf),
    list(quote(plot(scan, type = "genome", positions = positions)), table$p_adaptive),
    list(quote(plot(scan, type = "genome", positions = positions, power = 2, level = 0.01,
                    bonferroni = FALSE)), table$p_2)
  )
  for (case in cases) {
    lambda <- eval(case[[1]])
    expect_identical(lambda, lambda_of(case[[2]]), info = deparse(case[[1]]))
    expect_identical(printed_lambda(), round(lambda, 3), info = deparse(case[[1]]))
  }
  expect_gt(lambda_of(table$p_adaptive), 1.5)
  attr(scan, "positions") <- positions
  expect_identical(plot(scan, type = "genome"), lambda_of(table$p_adaptive))
})

test_that("chromosomes go in genome order: numbers numerically, then names", {
  expect_identical(Tovl:::chromosome_order(c("X", "2", "10", "chr3", "1", "MT", "2")),
                   c("1", "2", "chr3", "10", "MT", "X"))
  expect_identical(Tovl:::chromosome_order(c(10, 2, 1)), c("1", "2", "10"))
  expect_identical(Tovl:::chromosome_order(factor(c("b", "a"), levels = c("z", "b", "a"))),
                   c("b", "a"))
})

test_that("scan plots refuse what they cannot draw with a message naming it", {
  scan <- adaptive_test_summary(list(a = 1:2, b = 2:1, c = 1:2), diag(2), powers = c(1, Inf),
                                n_null = 20)
  where <- data.frame(set = c("a", "b", "c"), chromosome = 1, position = 1:3)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  refusals <- list(
    list(quote(plot(scan, type = "genome")), "type = \"genome\" needs the positions of the sets"),
    list(quote(plot(scan, power = 2)), "power must be one of the powers of the scan: 1, Inf"),
    list(quote(plot(scan, type = "genome", positions = where[-2, ])),
         "positions has no row for 1 set(s): b"),
    list(quote(plot(scan, type = "genome", positions = rbind(where, where[3, ]))),
         "positions has more than one row for set(s): c"),
    list(quote(plot(scan, type = "genome", positions = as.list(where))),
         "positions must be a data frame with columns set, chromosome and position"),
    list(quote(plot(scan, type = "genome", positions = transform(where, position = "1"))),
         "positions$position must be finite numbers"),
    list(quote(plot(scan, type = "genome", positions = where, level = 2)),
         "level must be a single number between 0 and 1"),
    list(quote(plot(scan, type = "genome", positions = where, level = NA_real_)),
         "level must be a single number between 0 and 1"),
    list(quote(plot(scan, type = "genome", positions = where, bonferroni = NA)),
         "bonferroni must be TRUE or FALSE")
  )
  for (case in refusals) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("a legend goes in the top corner that covers no bar and no line", {
  # Mass and line on the left, then both on the right; and mass everywhere,
  # so only head room frees a corner.
  cases <- list(
    list(height = c(40:31, 1:10 / 10), lines_x = 0.5, corner = "topright"),
    list(height = c(1:10 / 10, 31:40), lines_x = 19.5, corner = "topleft"),
    list(height = rep(40, 20), lines_x = 0.5, corner = "topright")
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (case in cases) {
    left <- seq_along(case$height) - 1
    room <- Tovl:::legend_room("observed", c(0, 20), max(case$height), left = left,
                               right = left + 1, height = case$height,
                               lines_x = case$lines_x)
    plot.new()
    plot.window(c(0, 20), c(0, room$top))
    expect_identical(room$corner, case$corner)
    box <- legend(room$corner, "observed", lwd = 2, plot = FALSE)$rect
    covered <- left + 1 >= box$left & left <= box$left + box$w
    expect_false(any(case$lines_x >= box$left & case$lines_x <= box$left + box$w))
    expect_lte(max(case$height[covered]), box$top - box$h)
  }
})

test_that("a PLINK scan plots along the genome by itself; failed sets are left out", {
  skip_if_not_installed("snpStats")
  d <- tovl_example
  geno <- plink_genotypes(example_plink())
  y <- setNames(d$y, geno$subjects)
  sets <- split(geno$variants, d$genes)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  set.seed(5)
  scan <- adaptive_test(y, geno, d$covariates, n_null = 60, sets = sets)
  expect_identical(plot(scan, type = "genome"), lambda_of(as.data.frame(scan)$p_adaptive))
  G <- d$G
  colnames(G) <- geno$variants
  G[3, "A2"] <- NA
  recorded <- adaptive_test(d$y, G, d$covariates, n_null = 60, sets = sets,
                            coding = genotype_coding(missing = "error"), on_error = "record")
  table <- as.data.frame(recorded)
  expect_identical(is.na(table$p_adaptive), c(TRUE, FALSE, FALSE))
  expect_identical(plot(recorded), lambda_of(table$p_adaptive[-1]))
})
