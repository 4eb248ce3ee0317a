# A simulated null distribution of power-sum statistics for three correlated
# scores: how often does each statistic reach a given observed value?
library(Tovl)

V <- matrix(c(1.0, 0.5, 0.2,
              0.5, 1.0, 0.5,
              0.2, 0.5, 1.0), 3, 3)
factor <- t(chol(V))             # U = factor %*% Z has covariance V
powers <- matrix(c(1, 2, 3, 0))  # 0 stands for the maximum of |U|

set.seed(2026)
T0 <- .Call("Tovl_calcT0sim", factor, powers, 10000L, PACKAGE = "Tovl")$T0
colnames(T0) <- c("sum", "sum of squares", "sum of cubes", "max |U|")

cat("Null distribution of the power-sum statistics (10000 draws, U ~ N(0, V))\n\n")
print(round(t(apply(T0, 2, quantile, c(0.05, 0.5, 0.95))), 3))

U_obs <- c(1.9, 2.4, 0.7)
T_obs <- c(sum(U_obs), sum(U_obs^2), sum(U_obs^3), max(abs(U_obs)))
p <- colMeans(abs(T0) >= rep(abs(T_obs), each = nrow(T0)))
cat("\nObserved scores:", U_obs, "\n")
print(data.frame(statistic = colnames(T0), observed = T_obs, p.value = p),
      row.names = FALSE)
