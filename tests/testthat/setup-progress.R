# Scans print their progress in non-interactive processes such as this
# suite's; the tests of that printing ask for it.
options(Tovl.progress = FALSE)
