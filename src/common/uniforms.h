// Uniform draws from R's generator, checked: R passes a user-supplied
// generator's values through unchecked, and a value outside the unit
// interval (or NaN) would become an index outside an array, or a key or a
// rejection loop that never ends. R's thread only.
#ifndef TOVL_COMMON_UNIFORMS_H
#define TOVL_COMMON_UNIFORMS_H

#include <R_ext/Random.h>
#include <Rinternals.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tovl {

/// Consecutive rejections after which a generator is taken to be broken:
/// a working one is rejected with probability below 0.22 per attempt, so
/// 1000 in a row never happen by chance.
constexpr int max_rejections = 1000;

/// The name of R's current uniform generator, as RNGkind() gives it, read
/// from the saved state without allocating.
inline std::string generator_name() {
  static const char* const names[] = {
      "Wichmann-Hill",    "Marsaglia-Multicarry", "Super-Duper",
      "Mersenne-Twister", "Knuth-TAOCP",          "user-supplied",
      "Knuth-TAOCP-2002", "L'Ecuyer-CMRG"};
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  if (TYPEOF(seed) == INTSXP && Rf_xlength(seed) > 0) {
    const int kind = INTEGER(seed)[0] % 100;
    if (kind >= 0 && kind < 8) return names[kind];
  }
  return "in use";
}

/// The text of a draw, NaN included.
inline std::string draw_text(double u) {
  if (u != u) return "NaN";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.17g", u);
  return buffer;
}

/// Fails for a generator that returned `u` outside [0, 1).
[[noreturn]] __attribute__((noinline, cold)) inline void bad_uniform(double u) {
  throw std::runtime_error("uniform generator " + generator_name() +
                           " returned " + draw_text(u) + ", outside [0, 1)");
}

/// One unif_rand() value, which must lie in [0, 1).
inline double unit_uniform() {
  const double u = unif_rand();
  if (!(u >= 0.0 && u < 1.0)) bad_uniform(u);
  return u;
}

/// Fails for a generator that returned max_rejections values in a row
/// outside (0, 1).
[[noreturn]] __attribute__((noinline, cold)) inline void rejected_uniforms() {
  throw std::runtime_error("uniform generator " + generator_name() +
                           " returned " + std::to_string(max_rejections) +
                           " values in a row outside (0, 1)");
}

/// Rf_runif(0, b) for b > 0, bit for bit: values not strictly inside (0, 1)
/// are drawn again as R does, but only max_rejections times in a row; NaN,
/// which R would pass on, fails at once. Small enough to be inlined into
/// the draw loops, which call it for every uniform: the failures are
/// calls out of line.
inline double uniform_below(double b) {
  for (int rejected = 0; rejected < max_rejections; ++rejected) {
    const double u = unif_rand();
    if (__builtin_expect(u > 0.0 && u < 1.0, 1)) return 0.0 + b * u;
    if (u != u) bad_uniform(u);
  }
  rejected_uniforms();
}

/// Fails for a normal fill that rejected max_rejections pairs in a row.
[[noreturn]] __attribute__((noinline, cold)) inline void rejected_pairs() {
  throw std::runtime_error(
      "the normal fill rejected " + std::to_string(max_rejections) +
      " pairs in a row from uniform generator " + generator_name());
}

}  // namespace tovl

#endif
