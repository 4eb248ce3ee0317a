#!/usr/bin/env bash
# Builds the package with clang's ThreadSanitizer into .lib-tsan and runs
# the tests of the threaded routines under it (tests/testthat/test-threads.R,
# test-draws.R and the tail estimators' tests, which start teams of up to 8
# threads), the runtime
# preloaded into R. Fails on any report. The teams hand work over through
# POSIX mutexes, condition variables and atomics, which the sanitizer sees.
# R's own code is not instrumented: only races in the package's code count.
set -uo pipefail
cd "$(dirname "$0")/.."

lib="$PWD/.lib-tsan"
mkdir -p "$lib"
makevars="$lib/Makevars"
# clang's own shared runtime crashes R at start; GCC's serves the same
# instrumentation.
runtime=$(gcc -print-file-name=libtsan.so)
command -v clang++ >/dev/null && [ -e "$runtime" ] ||
  { echo "check-tsan needs clang++ and $runtime (Debian clang, libgcc's libtsan)"; exit 1; }
cat >"$makevars" <<MK
CXX = clang++
CXX11 = clang++
CXX14 = clang++
CXX17 = clang++
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=thread
LDFLAGS = -fsanitize=thread
MK

# Built from a copy of the sources, so the instrumented objects never land
# in src/ and other checks can read the tree meanwhile.
rm -rf "$lib/package" && mkdir -p "$lib/package"
tar -C . --exclude=./.git --exclude='./.lib*' --exclude=./.check \
  --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$lib/package" -xf -
R_MAKEVARS_USER="$makevars" R CMD INSTALL --no-test-load \
  --library="$lib" "$lib/package" >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }

# The runtime goes into R's own executable only: the shell scripts that
# start R (R, Rscript) crash under it, and the children that the tests start
# (compilers, child R sessions) run without it.
cat >"$lib/run.R" <<'RCODE'
Sys.unsetenv("LD_PRELOAD")
suppressPackageStartupMessages(library(testthat))
r <- as.data.frame(test_dir("tests/testthat", filter = "threads|draws|tails",
  package = "Tovl", load_package = "installed", reporter = "summary",
  stop_on_failure = FALSE))
quit(status = if (any(r$failed > 0 | r$error)) 1 else 0)
RCODE
rm -f "$lib"/tsan.*
R_HOME="$(R RHOME)" R_LIBS="$lib" TOVL_SANITIZED=1 \
  TSAN_OPTIONS="halt_on_error=1:log_path=$lib/tsan" LD_PRELOAD="$runtime" \
  "$(R RHOME)/bin/exec/R" --vanilla --no-echo -f "$lib/run.R"
status=$?

if ls "$lib"/tsan.* >/dev/null 2>&1; then
  cat "$lib"/tsan.*
  echo "ThreadSanitizer reports found"
  exit 1
fi
exit "$status"
