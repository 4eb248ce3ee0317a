// Stores past the cache, for values that R's thread writes for the team and
// does not read again: a plain store first takes the line back from the
// cache of the helper that read it last, which stalls R's thread, the one
// that bounds a draw-bound run. The bits stored are the same either way.
#ifndef TOVL_COMMON_STREAMED_STORES_H
#define TOVL_COMMON_STREAMED_STORES_H

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace tovl {

/// *at = value, past the cache where the CPU offers that.
inline void store_past_cache(double* at, double value) {
#if defined(__x86_64__) && defined(__SSE2__)
  long long bits;
  std::memcpy(&bits, &value, sizeof bits);
  _mm_stream_si64(reinterpret_cast<long long*>(at), bits);
#else
  *at = value;
#endif
}

/// Orders the stores past the cache before the stores that follow, so that
/// a thread that sees a later store (the count of drawn items) also sees
/// them.
inline void fence_stores_past_cache() {
#if defined(__x86_64__) && defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace tovl

#endif
