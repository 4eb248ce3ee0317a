#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite under them, the sanitizer runtimes preloaded into
# R: once with GCC, and once with clang (when installed), whose checks for
# pointer arithmetic and float-to-integer casts GCC lacks. Each build lives in
# its own library under .lib-asan/; the first report of either sanitizer
# stops the run and fails the check. Arguments choose the builds (gcc,
# clang; both by default), so that CI can run them side by side.
set -uo pipefail
cd "$(dirname "$0")/.."

root="$PWD/.lib-asan"

# run_sanitized NAME C-COMPILER C++-COMPILER FLAGS PRELOAD: builds a copy of
# the package with FLAGS into $root/NAME and runs the suite with PRELOAD.
run_sanitized() {
  local name=$1 cc=$2 cxx=$3 flags=$4 preload=$5
  local lib="$root/$name"
  rm -rf "$lib" && mkdir -p "$lib/package"
  echo "== sanitizers: $name build"

  # Every C++ standard's compiler and flags, so the flags hold whichever
  # standard src/Makevars asks for.
  local makevars="$lib/Makevars" std
  {
    echo "CC = $cc"
    echo "CFLAGS = $flags"
    for std in "" 11 14 17 20; do
      echo "CXX$std = $cxx"
      echo "CXX${std}FLAGS = $flags"
    done
    echo "LDFLAGS = $flags"
  } >"$makevars"

  # A copy of the sources, so the sanitized objects never land in src/.
  tar -C . --exclude=./.git --exclude='./.lib*' --exclude=./.check \
    --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$lib/package" -xf -
  R_MAKEVARS_USER="$makevars" R CMD INSTALL --no-test-load --library="$lib" \
    "$lib/package" >"$lib/install.log" 2>&1 ||
    { cat "$lib/install.log"; return 1; }

  # R itself leaks by design at exit, so leak detection stays off; any other
  # report aborts the process with the sanitizer's message. A small
  # quarantine keeps resident memory close to an ordinary build.
  local status
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=32:abort_on_error=1:log_path=$lib/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$lib/ubsan" \
    TOVL_SANITIZED=1 R_LIBS="$lib" \
    Rscript tools/run-tests.R 2>&1 | tee "$lib/tests.log"
  status=${PIPESTATUS[0]}

  local reports
  reports=$(cat "$lib"/asan.* "$lib"/ubsan.* 2>/dev/null)
  if [ -n "$reports" ]; then
    echo "$reports"
    echo "sanitizer reports found in the $name build"
    return 1
  fi
  return "$status"
}

# build_gcc, build_clang: one sanitized build and run each.
build_gcc() {
  local flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined"
  flags+=" -fno-sanitize-recover=undefined"
  run_sanitized gcc gcc g++ "$flags" \
    "$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
}

build_clang() {
  if ! command -v clang++ >/dev/null; then
    echo "== sanitizers: clang not installed, clang build skipped"
    return 0
  fi
  # The shared runtime, preloaded into R, carries both sanitizers.
  local flags="-g -O1 -fno-omit-frame-pointer -shared-libsan"
  flags+=" -fsanitize=address,undefined,pointer-overflow,float-cast-overflow"
  flags+=" -fno-sanitize-recover=all"
  run_sanitized clang clang clang++ "$flags" \
    "$(clang -print-file-name=libclang_rt.asan-x86_64.so)"
}

[ "$#" -gt 0 ] || set -- gcc clang
for build in "$@"; do
  case "$build" in
    gcc | clang) "build_$build" || exit 1 ;;
    *) echo "unknown sanitizer build: $build (gcc or clang)"; exit 1 ;;
  esac
done
