// The normal fill: the one way the routines turn R's uniform generator into
// standard normal values. R's thread only.
#ifndef TOVL_COMMON_NORMAL_FILL_H
#define TOVL_COMMON_NORMAL_FILL_H

#include <cmath>
#include <cstdint>

#include "common/streamed_stores.h"
#include "common/uniforms.h"

namespace tovl {

/// The draws of the polar method for n standard normal values, into
/// out[0..n): each pair of positions receives the (t1, t2) of its accepted
/// attempt, which finish_normals turns into its values; an odd last
/// position receives its value. The bound 32767 is part of the procedure:
/// it fixes which uniforms are drawn and how they are scaled, whatever the
/// platform's RAND_MAX. Split from the rest so that R's thread makes only
/// the draws and their accept-reject tests, and the team takes the
/// logarithms and roots. `shared`: the slots are the team's, stored past
/// the cache (common/streamed_stores.h).
inline void polar_draws(double* out, std::uint64_t n, bool shared) {
  auto put = [out, shared](std::uint64_t at, double value) {
    if (shared) {
      tovl::store_past_cache(out + at, value);
    } else {
      out[at] = value;
    }
  };
  const double c = 1.0 / 32767.0;
  std::uint64_t m = 0;
  for (; m + 1 < n; m += 2) {
    double t1, t2, w;
    int attempts = 0;
    do {
      if (attempts++ == tovl::max_rejections) tovl::rejected_pairs();
      const double u1 = tovl::uniform_below(32767.0);
      const double u2 = tovl::uniform_below(32767.0);
      t1 = (2.0 * u1) * c - 1.0;
      t2 = (2.0 * u2) * c - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    put(m, t1);
    put(m + 1, t2);
  }
  if (m < n) {
    // An odd last position takes its pair from (0, 1) and keeps one value.
    double t1, w;
    int attempts = 0;
    do {
      if (attempts++ == tovl::max_rejections) tovl::rejected_pairs();
      const double r1 = tovl::uniform_below(1.0);
      const double r2 = tovl::uniform_below(1.0);
      t1 = 2.0 * r1 - 1.0;
      const double t2 = 2.0 * r2 - 1.0;
      w = t1 * t1 + t2 * t2;
    } while (w >= 1.0);
    put(n - 1, t1 * std::sqrt((-2.0 * std::log(w)) / w));
  }
}

/// out[0..n) = the normal values of the draws that polar_draws left in
/// drawn[0..n); w is formed again from t1 and t2, the same operations
/// giving the same bits. The drawn slots are only read, so that R's thread
/// finds them unmodified in other caches when it draws into them again.
inline void finish_normals(const double* drawn, double* out, std::uint64_t n) {
  std::uint64_t m = 0;
  for (; m + 1 < n; m += 2) {
    const double t1 = drawn[m];
    const double t2 = drawn[m + 1];
    const double w = t1 * t1 + t2 * t2;
    const double f = std::sqrt((-2.0 * std::log(w)) / w);
    out[m] = t1 * f;
    out[m + 1] = t2 * f;
  }
  if (m < n) out[m] = drawn[m];
}

/// Fills out[0..n) with standard normal values by the polar method, all
/// on the calling thread.
inline void normal_fill(double* out, std::uint64_t n) {
  polar_draws(out, n, false);
  finish_normals(out, out, n);
}

}  // namespace tovl

#endif
