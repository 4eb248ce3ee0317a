library(testthat)
library(Tovl)

test_check("Tovl")
