#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer
# into .lib-asan and runs the whole test suite under them, the sanitizer
# runtimes preloaded into R. Fails on any sanitizer report.
set -uo pipefail
cd "$(dirname "$0")/.."

lib="$PWD/.lib-asan"
log="$lib/sanitizers.log"
mkdir -p "$lib"

makevars="$lib/Makevars"
cat >"$makevars" <<'MK'
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
LDFLAGS = -fsanitize=address,undefined
MK

R_MAKEVARS_USER="$makevars" R CMD INSTALL --preclean --no-test-load \
  --library="$lib" . >"$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }

# R itself leaks by design at exit, so leak detection stays off; any other
# report aborts the process with the sanitizer's message.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# A small quarantine keeps resident memory close to an ordinary build.
export ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=32:abort_on_error=1:log_path=$lib/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$lib/ubsan"
export TOVL_SANITIZED=1
rm -f "$lib"/asan.* "$lib"/ubsan.*
R_LIBS="$lib" Rscript tools/run-tests.R 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
unset LD_PRELOAD

reports=$(cat "$lib"/asan.* "$lib"/ubsan.* 2>/dev/null)
if [ -n "$reports" ]; then
  echo "$reports"
  echo "sanitizer reports found"
  exit 1
fi
# Rebuild the normal objects next time: the sanitized ones stay in src/.
rm -f src/*/*.o src/*.so
exit "$status"
