// The whole powers of common/whole_powers.h. With fused multiply-add the
// error of a product is one std::fma, exact by definition; without it,
// Dekker's split gives the same exact error in plain operations. The CPU is
// asked once which path it can run; both give the same bits.
#include "common/whole_powers.h"

#include <cmath>
#include <cstring>

namespace tovl {

namespace {

/// A double-double: the value hi + lo, |lo| at most half an ulp of hi.
struct double_double {
  double hi;
  double lo;
};

std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double double_of(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

constexpr std::uint64_t exponent_bits = 0x7ff0000000000000ull;
constexpr std::uint64_t fraction_bits = 0x000fffffffffffffull;

/// The rounding of p = hi + lo to a double when pow(x, k) gives the same
/// bits for certain, else pow(x, k). |p| in [2^-960, 2^1020] keeps every
/// product of the chain and its error normal; a power of two has a smaller
/// ulp below it than above; |lo| below 0.45 ulp puts the exact value more
/// than 0.05 ulp from either midpoint, the error of the pair being below
/// 2^-48 ulp. pow's error is that of its exp, at most 0.511 ulp, plus its
/// log's relative error (below 1.5 * 2^-68) times |ln p| * 2^53 ulp, at
/// most 0.033 ulp in all: for |p| in [2^-24, 2^24], where |ln p| < 16.7,
/// it is below 0.5118 ulp, and a window of 0.0125 ulp is enough.
inline double rounded_or_pow(double_double p, double x, int k) {
  const double magnitude = std::fabs(p.hi);
  if (magnitude >= 0x1p-960 && magnitude <= 0x1p1020) {
    const std::uint64_t b = bits_of(magnitude);
    const double within = magnitude >= 0x1p-24 && magnitude <= 0x1p24
                              ? 0.4875 * 0x1p-52
                              : 0.45 * 0x1p-52;
    const double limit = double_of(b & exponent_bits) * within;
    if ((b & fraction_bits) != 0 && std::fabs(p.lo) < limit) return p.hi;
  }
  return std::pow(x, double(k));
}

/// hi + lo from a + b with |a| >= |b| or a zero.
inline double_double fast_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

/// The product of p and x, with its exact error by fused multiply-add.
struct fused {
  __attribute__((always_inline)) static double_double times(double_double p,
                                                            double x, double) {
    const double h = p.hi * x;
    const double e = std::fma(p.hi, x, -h);
    return fast_two_sum(h, std::fma(p.lo, x, e));
  }
};

/// The same product by Dekker's split of both factors into 26-bit halves;
/// `x_high` is x's upper half, split once per value.
struct split {
  static double high_half(double a) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    return c - (c - a);
  }
  static double_double times(double_double p, double x, double x_high) {
    const double h = p.hi * x;
    const double a_high = high_half(p.hi);
    const double a_low = p.hi - a_high;
    const double x_low = x - x_high;
    const double e = ((a_high * x_high - h) + a_high * x_low + a_low * x_high) +
                     a_low * x_low;
    return fast_two_sum(h, p.lo * x + e);
  }
};

/// The largest power in `wanted`.
int top_power(unsigned wanted) {
  int top = 2;
  for (int k = 2; k <= max_whole_power; ++k) {
    if (wanted & whole_power_bit(k)) top = k;
  }
  return top;
}

template <class Product>
__attribute__((always_inline)) inline void powers_with(const double* v, int n,
                                                       unsigned wanted,
                                                       double* out) {
  const int top = top_power(wanted);
  for (int e = 0; e < n; ++e) {
    const double x = v[e];
    // Dekker's split overflows for huge x; such values end out of range.
    const double x_high = split::high_half(x);
    double_double p{x, 0.0};
    for (int k = 2; k <= top; ++k) {
      p = Product::times(p, x, x_high);
      if (wanted & whole_power_bit(k)) {
        out[(k - 2) * whole_power_block + e] = rounded_or_pow(p, x, k);
      }
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVL_FMA_DISPATCH 1
__attribute__((target("fma"))) void powers_fused(const double* v, int n,
                                                 unsigned wanted, double* out) {
  powers_with<fused>(v, n, wanted, out);
}
#endif

void powers_split(const double* v, int n, unsigned wanted, double* out) {
  powers_with<split>(v, n, wanted, out);
}

using powers_routine = void (*)(const double*, int, unsigned, double*);

powers_routine chosen_routine() {
#ifdef TOVL_FMA_DISPATCH
  if (__builtin_cpu_supports("fma")) return powers_fused;
#endif
  return powers_split;
}

}  // namespace

void whole_powers(const double* v, int n, unsigned wanted, double* out) {
  static const powers_routine routine = chosen_routine();
  routine(v, n, wanted, out);
}

}  // namespace tovl
