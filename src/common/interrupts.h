// The one way a long loop asks R whether the user pressed Ctrl-C. Asking R
// costs a few microseconds, so a loop reports the work it has done and R is
// asked only about every 20 ms of it. R's thread only.
#ifndef TOVL_COMMON_INTERRUPTS_H
#define TOVL_COMMON_INTERRUPTS_H

#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <chrono>
#include <cstdint>

namespace tovl {

/// Thrown, by every routine, when the user pressed Ctrl-C; the frame at the
/// R boundary raises R's interrupt once every C++ frame of the call has gone.
struct user_interrupt {};

/// Asks R whether an interrupt is pending, without leaving by a long jump:
/// R_CheckUserInterrupt jumps only to the top-level context opened here.
inline bool interrupt_pending() {
  return !R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr);
}

/// Polls R for an interrupt as a loop goes; once seen, it stays seen. R
/// consumes the interrupt when it reports it, so whoever sees `requested`
/// must raise R's interrupt condition (Rf_onintr) once the call has let go
/// of its threads and objects. A cache line of its own: R's thread counts
/// its work at every draw, and a neighbouring local that the team reads
/// would otherwise move between the cores at every draw.
class alignas(64) interrupt_poll {
 public:
  /// True once the user has pressed Ctrl-C. `work` is the number of cheap
  /// steps (draws, elements) done since the last call; the clock is read
  /// only every 2^16 of them.
  bool requested(std::uint64_t work = 1) {
    if (seen_) return true;
    pending_work_ += work;
    if (pending_work_ < (std::uint64_t(1) << 16)) return false;
    pending_work_ = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_check_ < std::chrono::milliseconds(20)) return false;
    last_check_ = now;
    seen_ = interrupt_pending();
    return seen_;
  }

  /// Asks R now, whatever the work done.
  bool requested_now() {
    if (!seen_) seen_ = interrupt_pending();
    last_check_ = std::chrono::steady_clock::now();
    pending_work_ = 0;
    return seen_;
  }

 private:
  bool seen_ = false;
  std::uint64_t pending_work_ = 0;
  std::chrono::steady_clock::time_point last_check_ =
      std::chrono::steady_clock::now();
};

}  // namespace tovl

#endif
