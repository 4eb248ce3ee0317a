# Pieces the benchmark scripts share: the tests' loader of compiled fixtures
# (load_fixture), which builds the baselines under bench/fixtures/.
source(file.path("tests", "testthat", "helper-fixtures.R"))
