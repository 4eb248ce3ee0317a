#!/usr/bin/env bash
# Builds the package with ThreadSanitizer into .lib-tsan and runs the tests
# of the threaded routines under it (tests/testthat/test-threads.R and
# test-draws.R, which start teams of up to 8 threads), the runtime preloaded
# into R. Fails on any report. R's own code is not instrumented, so only
# races inside the package's code are seen.
set -uo pipefail
cd "$(dirname "$0")/.."

lib="$PWD/.lib-tsan"
mkdir -p "$lib"
makevars="$lib/Makevars"
cat >"$makevars" <<'MK'
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=thread
LDFLAGS = -fsanitize=thread
MK

R_MAKEVARS_USER="$makevars" R CMD INSTALL --preclean --no-test-load \
  --library="$lib" . >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }

export LD_PRELOAD="$(gcc -print-file-name=libtsan.so)"
export TSAN_OPTIONS="halt_on_error=1:log_path=$lib/tsan"
export TOVL_SANITIZED=1
rm -f "$lib"/tsan.*
R_LIBS="$lib" Rscript -e '
  suppressPackageStartupMessages(library(testthat))
  r <- as.data.frame(test_dir("tests/testthat", filter = "threads|draws",
    package = "Tovl", load_package = "installed", reporter = "summary",
    stop_on_failure = FALSE))
  quit(status = if (any(r$failed > 0 | r$error)) 1 else 0)'
status=$?
unset LD_PRELOAD

if ls "$lib"/tsan.* >/dev/null 2>&1; then
  cat "$lib"/tsan.*
  echo "ThreadSanitizer reports found"
  exit 1
fi
rm -f src/*/*.o src/*.so
exit "$status"
