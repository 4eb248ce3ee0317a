#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# As root it installs what is missing; otherwise it says what to install.
set -euo pipefail

# clang-format checks the C and C++ layout; clang gives the second sanitizer
# build of make check-asan.
packages=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat
          r-cran-roxygen2 r-cran-bench clang clang-format r-bioc-snpstats
          r-cran-future r-cran-parallelly r-cran-progressr r-cran-withr)
# Reading VCF files (bgzip and tabix index of the fixture, too).
packages+=(r-bioc-variantannotation r-bioc-rsamtools r-bioc-genomicranges r-bioc-iranges)
# Reading BGEN files: zlib and zstd for their blocks, RSQLite for .bgi
# indexes; plink2 writes the test files, zstd recompresses them.
packages+=(zlib1g-dev libzstd-dev zstd r-cran-rsqlite plink2)
# Sparse kinship matrices (the mixed null models' tests and benchmark).
packages+=(r-cran-matrix)
# The R style check (make lint).
packages+=(r-cran-lintr)
# PLINK 1.9, which writes the filesets of the meta-analysis's allele test.
packages+=(plink1.9)
# bcftools and tabix, which write the VCF files of the tests and benchmarks.
packages+=(bcftools tabix)
# The scan on a Slurm cluster (make check-slurm) and its backend.
packages+=(slurm-wlm munge r-cran-future.batchtools)
# Building the vignette.
packages+=(r-cran-knitr r-cran-rmarkdown pandoc)
# Benchmarks that build older revisions beside this one: those before the
# scans left future.apply (bench-pow's default baseline) import it.
packages+=(r-cran-future.apply)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages; install them as root with:" >&2
  echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
