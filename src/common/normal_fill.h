// The normal fill: the one way the routines turn R's uniform generator into
// standard normal values. R's thread only.
#ifndef TOVL_COMMON_NORMAL_FILL_H
#define TOVL_COMMON_NORMAL_FILL_H

#include <cmath>
#include <cstdint>

#include "common/uniforms.h"

namespace tovl {

/// Fills out[0..n) with standard normal values by the polar method. The
/// bound 32767 is part of the procedure: it fixes which uniforms are drawn
/// and how they are scaled, whatever the platform's RAND_MAX.
inline void normal_fill(double* out, std::uint64_t n) {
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
    const double f = std::sqrt((-2.0 * std::log(w)) / w);
    out[m] = t1 * f;
    out[m + 1] = t2 * f;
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
    out[n - 1] = t1 * std::sqrt((-2.0 * std::log(w)) / w);
  }
}

}  // namespace tovl

#endif
