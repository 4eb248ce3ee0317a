// x^2 ... x^top (top at most 8) of a block of values, bit for bit what the
// standard library's pow gives, without a pow call for most values. Each x^k
// is formed in double-double arithmetic (relative error below 2^-100); its
// rounding is taken when the exact value lies more than 0.05 ulp from a
// rounding midpoint, where pow, whose error is at most 0.54 ulp, cannot
// round the other way. Values close to a midpoint, results that are powers
// of two, outside [2^-960, 2^1020] in magnitude (subnormal, underflowing or
// overflowing products), zeros, infinities and NaN go to pow; the window
// narrows to 0.0125 ulp where pow's own error is smaller (whole_powers.cpp).
#ifndef TOVL_COMMON_WHOLE_POWERS_H
#define TOVL_COMMON_WHOLE_POWERS_H

#include <cstdint>

namespace tovl {

/// The most values of one block.
constexpr int whole_power_block = 64;

/// The largest whole power formed without pow.
constexpr int max_whole_power = 8;

/// k when g is a whole number from 2 to max_whole_power, else 0. Only
/// with the GNU C library, whose pow has the error bounds that the
/// rounding windows rest on; with another, every power is its pow's.
inline int whole_power_of(double g) {
#ifdef __GLIBC__
  for (int k = 2; k <= max_whole_power; ++k) {
    if (g == double(k)) return k;
  }
#else
  (void)g;
#endif
  return 0;
}

/// The bit of power k in a set of whole powers.
constexpr unsigned whole_power_bit(int k) { return 1u << k; }

/// out[(k - 2) * whole_power_block + e] = pow(v[e], k) for e < n (n at most
/// whole_power_block) and every power k in `wanted`, a non-empty set of
/// whole_power_bit(k) with 2 <= k <= max_whole_power; the chain to the
/// largest passes the others unrounded.
void whole_powers(const double* v, int n, unsigned wanted, double* out);

}  // namespace tovl

#endif
