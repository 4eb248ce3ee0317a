// The scratch bounds of the threaded routines, for R: its memory rule
// counts what they allow, and reads them here so they have one home.
#include <Rinternals.h>

#include "common/batches.h"

extern "C" SEXP Tovl_limits() {
  const char* names[] = {"batch_bytes", "team_bytes", "max_batch_items",
                         "max_threads", ""};
  SEXP limits = PROTECT(Rf_mkNamed(REALSXP, names));
  REAL(limits)[0] = tovl::batch_bytes;
  REAL(limits)[1] = tovl::team_bytes;
  REAL(limits)[2] = double(tovl::max_batch_items);
  REAL(limits)[3] = double(tovl::max_threads);
  UNPROTECT(1);
  return limits;
}
