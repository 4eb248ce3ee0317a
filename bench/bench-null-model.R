# A scan split over two jobs ("chromosomes") under a linear mixed model with
# a dense kinship of n = 2,000 subjects: each job's one-step call refits the
# model, against fitting it once with null_model(), saving it (saveRDS) and
# reading it in each job; the results are identical. Side by side in one
# process, one BLAS thread. Writes bench/results/null-model.csv.
suppressPackageStartupMessages(library(Tovl))
cat("cores:", parallel::detectCores(), "\n")
elapsed <- function(expr) unname(system.time(expr)["elapsed"])
set.seed(35)
n <- 2000
W <- scale(matrix(rbinom(n * 200, 2, 0.3), n))
K <- (tcrossprod(W) / ncol(W) + stats::toeplitz(0.95^(seq_len(n) - 1))) / 2
ids <- sprintf("s%04d", seq_len(n))
dimnames(K) <- list(ids, ids)
G <- matrix(rbinom(n * 400, 2, 0.05), n, dimnames = list(ids, sprintf("v%03d", 1:400)))
y <- stats::setNames(drop(W[, 1:5] %*% rep(0.2, 5)) + rnorm(n), ids)
chromosomes <- split(split(colnames(G), rep(1:40, each = 10)), rep(1:2, each = 20))
run <- function(model, sets, ...) {
  set.seed(1)
  adaptive_test(model, G, sets = sets, n_null = 1000, ...)
}
one_step <- list()
t_one <- elapsed(for (c in 1:2) one_step[[c]] <- run(y, chromosomes[[c]], kinship = K))
path <- tempfile(fileext = ".rds")
t_fit <- elapsed({
  fit <- null_model(y, kinship = K)
  saveRDS(fit, path)
})
two_step <- list()
t_jobs <- elapsed(for (c in 1:2) two_step[[c]] <- run(readRDS(path), chromosomes[[c]]))
stopifnot(identical(one_step, two_step))
result <- data.frame(n = n, jobs = 2, one_step_s = t_one, fit_and_save_s = t_fit,
                     jobs_from_saved_fit_s = t_jobs, saved_fit_mb = file.size(path) / 2^20)
print(result)
dir.create(file.path("bench", "results"), showWarnings = FALSE)
utils::write.csv(result, file.path("bench", "results", "null-model.csv"), row.names = FALSE)
