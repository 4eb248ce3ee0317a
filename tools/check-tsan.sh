#!/usr/bin/env bash
# Builds the package with clang's ThreadSanitizer into .lib-tsan and runs
# the tests of the threaded routines under it (tests/testthat/test-threads.R
# and test-draws.R, which start teams of up to 8 threads), the runtime
# preloaded into R. Fails on any report. clang's OpenMP runtime reports its
# barriers to the sanitizer through the Archer tool; GCC's runtime cannot,
# so under GCC every hand-over at a barrier would be reported as a race.
# R's own code is not instrumented: only races in the package's code count.
set -uo pipefail
cd "$(dirname "$0")/.."

lib="$PWD/.lib-tsan"
mkdir -p "$lib"
makevars="$lib/Makevars"
llvm=/usr/lib/llvm-14/lib
# clang's own shared runtime crashes R at start; GCC's serves the same
# instrumentation.
runtime=$(gcc -print-file-name=libtsan.so)
for f in "$llvm/libarcher.so" "$runtime"; do
  [ -e "$f" ] || { echo "check-tsan needs clang, libomp and $f (Debian clang-14, libomp-14-dev)"; exit 1; }
done
cat >"$makevars" <<MK
CXX = clang++
CXX11 = clang++
CXX14 = clang++
CXX17 = clang++
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=thread
LDFLAGS = -fsanitize=thread -L$llvm -Wl,-rpath,$llvm
MK

R_MAKEVARS_USER="$makevars" R CMD INSTALL --preclean --no-test-load \
  --library="$lib" . >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }

# The runtime goes into R's own executable only: the shell scripts that
# start R (R, Rscript) crash under it, and the children that the tests start
# (compilers, child R sessions) run without it.
cat >"$lib/run.R" <<'RCODE'
Sys.unsetenv("LD_PRELOAD")
suppressPackageStartupMessages(library(testthat))
r <- as.data.frame(test_dir("tests/testthat", filter = "threads|draws",
  package = "Tovl", load_package = "installed", reporter = "summary",
  stop_on_failure = FALSE))
quit(status = if (any(r$failed > 0 | r$error)) 1 else 0)
RCODE
# libomp's own lazy set-up of its locks is reported against itself.
printf 'race:libomp.so\ncalled_from_lib:libomp.so.5\n' >"$lib/suppressions"
rm -f "$lib"/tsan.*
R_HOME="$(R RHOME)" R_LIBS="$lib" TOVL_SANITIZED=1 \
  TSAN_OPTIONS="halt_on_error=1:log_path=$lib/tsan:suppressions=$lib/suppressions" \
  OMP_TOOL_LIBRARIES="$llvm/libarcher.so" LD_PRELOAD="$runtime" \
  "$(R RHOME)/bin/exec/R" --vanilla --no-echo -f "$lib/run.R"
status=$?

if ls "$lib"/tsan.* >/dev/null 2>&1; then
  cat "$lib"/tsan.*
  echo "ThreadSanitizer reports found"
  exit 1
fi
rm -f src/*/*.o src/*.so
exit "$status"
