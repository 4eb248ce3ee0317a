# The cost of the kinship null models: the fit (REML of the linear mixed
# model, PQL with AI-REML of the logistic one) for a dense relationship
# matrix (one component, as from genome-wide genotypes) of n = 2,000 and
# 5,000 subjects, or those of TOVL_BENCH_MIXED_DENSE ("2000,5000,10000"
# adds the linear fit at 10,000, which takes half an hour; the logistic
# one runs to 5,000), and for nuclear families of 4 to 6 (one block per
# family) of 2,000, 5,000 and 10,000 subjects; for a dense kinship the fit
# beside one eigen decomposition of it (timed in the same process), the
# floor of a dense fit; then the per-set cost of a
# set of 20 variants (scores and their covariance) against the unrelated
# linear model's, timed side by side in the same process, and the size of
# the fitted model, which travels with every block of sets to a worker
# that is not forked. The cases run at once on up to 4 forked processes,
# each one BLAS thread. Writes bench/results/mixed.csv.
suppressPackageStartupMessages(library(Tovl))
source(file.path("tests", "testthat", "helper-kinship.R"))

cat("cores:", parallel::detectCores(), "\n")
tovl <- asNamespace("Tovl")
elapsed <- function(expr) unname(system.time(expr)["elapsed"])
# A set's work, made in the package's namespace, where its internal
# methods are found.
set_work <- eval(quote(function(model, G) {
  list(crossprod(G, null_residuals(model)), score_covariance(model, G))
}), tovl)

# A dense relationship matrix of n subjects of full rank: half that of
# 200 standardised variants, half a smooth decay with distance. A matrix
# of fewer variants than subjects alone has one eigenvalue thousands of
# times over, where LAPACK's eigen solver falls back to far slower inverse
# iteration.
dense_kinship <- function(n) {
  W <- scale(matrix(rbinom(n * 200, 2, 0.3), n))
  (tcrossprod(W) / ncol(W) + stats::toeplitz(0.95^(seq_len(n) - 1))) / 2
}

family_kinship <- function(n) {
  families <- nuclear_families(ceiling(n / 4))
  Matrix::Matrix(families$K[seq_len(n), seq_len(n)], sparse = TRUE)
}

run_case <- function(case) {
  set.seed(case$n)
  n <- case$n
  K <- if (case$kinship == "dense") dense_kinship(n) else family_kinship(n)
  X <- cbind(1, rnorm(n))
  y <- if (case$family == "gaussian") rnorm(n) else rbinom(n, 1, 0.3)
  G <- matrix(rbinom(n * 20, 2, 0.1), n)
  fit <- elapsed(model <- tovl$null_mixed(y, X, case$family, K))
  # The floor of a dense fit: one eigen decomposition of its kinship.
  eigen_s <- if (case$kinship == "dense") elapsed(eigen(K, symmetric = TRUE)) else NA
  unrelated <- tovl$fit_null_model(y, X, case$family)
  # Repeated until the repetitions take half a second.
  per_set <- function(m) {
    reps <- 1
    repeat {
      t <- elapsed(for (k in seq_len(reps)) set_work(m, G))
      if (t >= 0.5) return(t / reps)
      reps <- reps * 4
    }
  }
  mixed_set <- per_set(model)
  unrelated_set <- per_set(unrelated)
  data.frame(kinship = case$kinship, family = case$family, n = n, fit_s = fit,
             eigen_s = eigen_s, fit_over_eigen = fit / eigen_s,
             iterations = if (is.null(model$iterations)) NA else model$iterations,
             set_ms = 1e3 * mixed_set, unrelated_set_ms = 1e3 * unrelated_set,
             set_ratio = mixed_set / unrelated_set,
             model_mb = as.numeric(utils::object.size(model)) / 2^20,
             shipped_mb = length(serialize(model, NULL)) / 2^20)
}

# The largest first, so that the forked processes end together.
dense <- sort(as.numeric(strsplit(Sys.getenv("TOVL_BENCH_MIXED_DENSE", "2000,5000"), ",")[[1]]),
              decreasing = TRUE)
cases <- list()
for (n in dense) {
  cases <- c(cases, list(list(kinship = "dense", family = "gaussian", n = n)))
  if (n <= 5000) cases <- c(cases, list(list(kinship = "dense", family = "binomial", n = n)))
}
for (n in c(2000, 5000, 10000)) {
  for (family in c("gaussian", "binomial")) {
    cases <- c(cases, list(list(kinship = "families", family = family, n = n)))
  }
}
rows <- parallel::mclapply(cases, run_case, mc.cores = 4, mc.preschedule = FALSE)
failed <- vapply(rows, inherits, NA, "try-error")
if (any(failed)) stop(rows[failed][[1]])
table <- do.call(rbind, rows)
print(table, digits = 3, row.names = FALSE)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(table, file.path("bench", "results", "mixed.csv"), row.names = FALSE)
