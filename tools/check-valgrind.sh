#!/usr/bin/env bash
# Runs the whole test suite with R under valgrind's memcheck and fails when
# valgrind reports an error in which the package's library takes part.
set -uo pipefail
cd "$(dirname "$0")/.."

log="$PWD/.lib/valgrind.log"
export TOVL_SANITIZED=1   # the address-space-limit test cannot run under valgrind either
R_LIBS="$PWD/.lib" R -d "valgrind --error-limit=no --log-file=$log.%p" \
  --vanilla --slave -f tools/run-tests.R
status=$?

# A stack frame of the package shows as its library or one of its sources.
ours='Tovl\.so|(entry|generators|resampling|tails|directions|ranks|genotypes|covariance|observed|engines|randomisation)\.cpp|arma_failures\.h|unwind\.h'
errors=$(cat "$log".* | grep -cE "$ours")
cat "$log".* | grep -B2 -A20 -E "$ours" | head -200
grep -h "ERROR SUMMARY" "$log".* | sort | uniq -c
rm -f "$log".*
echo "valgrind errors in the package: $errors"
[ "$errors" -eq 0 ] || exit 1
exit "$status"
