// Work split between R's thread and a team of threads, with identical
// results for any team size: R's thread makes every draw, in the order a
// single thread would, into a batch of slots; the team evaluates a batch
// while R's thread draws the next one into the other half of a double
// buffer. Also the team size, from options(Tovl.threads), and the scratch
// bounds that size the batches and the team.
#ifndef TOVL_COMMON_BATCHES_H
#define TOVL_COMMON_BATCHES_H

#include <Rinternals.h>
#include <pthread.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/interrupts.h"

namespace tovl {

using batch_count = std::int64_t;

/// The most threads a call may use: beyond this a team costs more to start
/// than it gains, and an absurd value is more likely a mistake.
constexpr int max_threads = 1024;

/// Bytes the double buffer of drawn batches may take, and bytes the team's
/// extra workspaces may take beyond one thread's: 64 MB in all, whatever
/// the number of draws, on top of what one thread needs.
constexpr double batch_bytes = 32.0 * 1024 * 1024;
constexpr double team_bytes = 32.0 * 1024 * 1024;

/// Items in a batch at most: enough to keep a team busy between two draws.
constexpr batch_count max_batch_items = 4096;

namespace detail {

/// A setting read as a whole number in [1, limit], or 0 when unset; fails
/// with a message naming the setting.
inline int whole_setting(SEXP value, const char* name, int limit) {
  if (value == R_NilValue) return 0;
  double v = NA_REAL;
  if (Rf_xlength(value) == 1 && TYPEOF(value) == INTSXP &&
      INTEGER(value)[0] != NA_INTEGER) {
    v = INTEGER(value)[0];
  } else if (Rf_xlength(value) == 1 && TYPEOF(value) == REALSXP) {
    v = REAL(value)[0];
  }
  if (!(v >= 1.0 && v <= double(limit) && v == std::floor(v))) {
    throw std::invalid_argument(std::string(name) +
                                " must be a whole number from 1 to " +
                                std::to_string(limit));
  }
  return static_cast<int>(v);
}

/// The environment variable `name` read like an option, 0 when unset: a
/// whole number in decimal digits, blanks around it ignored as shells
/// leave them.
inline int whole_environment_setting(const char* name, int limit) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  const std::string value(text);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  const std::string digits =
      first == std::string::npos ? "" : value.substr(first, last - first + 1);
  const bool decimal =
      !digits.empty() && digits.size() <= 9 &&
      digits.find_first_not_of("0123456789") == std::string::npos;
  const long v = decimal ? std::stol(digits) : 0;
  if (v < 1 || v > limit) {
    throw std::invalid_argument(std::string("environment variable ") + name +
                                " must be a whole number from 1 to " +
                                std::to_string(limit));
  }
  return static_cast<int>(v);
}

/// True when R CMD check asks packages to use at most two cores.
inline bool cores_limited_by_check() {
  const char* text = std::getenv("_R_CHECK_LIMIT_CORES_");
  if (text == nullptr || *text == '\0') return false;
  const std::string value(text);
  return value != "false" && value != "FALSE";
}

/// Set in a child of fork(): a forked child has none of its parent's
/// threads, and OpenMP's runtime would wait for them forever, so a child
/// (a worker of parallel::mclapply, say) runs every call on its own thread.
inline std::atomic<bool>& in_forked_child() {
  static std::atomic<bool> forked(false);
  return forked;
}

/// Registers the fork handler once, before the first team can start.
inline void watch_forks() {
  static const int registered =
      pthread_atfork(nullptr, nullptr, [] { in_forked_child().store(true); });
  (void)registered;
}

/// The cores the machine offers this process, capped by OMP_THREAD_LIMIT.
inline int default_threads() {
#ifdef _OPENMP
  int n = std::min(omp_get_num_procs(), omp_get_thread_limit());
#else
  int n = 1;
#endif
  if (cores_limited_by_check()) n = std::min(n, 2);
  return std::max(1, std::min(n, max_threads));
}

}  // namespace detail

/// The team size of a call: options(Tovl.threads), else the environment
/// variable TOVL_NUM_THREADS, else the cores offered; 1 in a forked child.
/// Read on R's thread at every call; a bad value fails with a message
/// naming where it came from.
inline int requested_threads() {
  detail::watch_forks();
  int n = detail::whole_setting(Rf_GetOption1(Rf_install("Tovl.threads")),
                                "options(Tovl.threads)", max_threads);
  if (n == 0)
    n = detail::whole_environment_setting("TOVL_NUM_THREADS", max_threads);
  if (n == 0) n = detail::default_threads();
#ifndef _OPENMP
  n = 1;
#endif
  return detail::in_forked_child().load() ? 1 : n;
}

/// Items per batch: as many as fit the double buffer with `item_bytes`
/// drawn per item, at most options(Tovl.batch_size) (a knob for tests and
/// tuning: results never depend on it) and max_batch_items.
inline batch_count batch_size(double item_bytes) {
  const int cap =
      detail::whole_setting(Rf_GetOption1(Rf_install("Tovl.batch_size")),
                            "options(Tovl.batch_size)", int(max_batch_items));
  double fit = batch_bytes / (2.0 * std::max(item_bytes, 1.0));
  fit = std::min(fit, double(cap > 0 ? cap : max_batch_items));
  return std::max<batch_count>(1, static_cast<batch_count>(fit));
}

/// Cheap steps (draws, multiply-adds, comparisons) that pay for waking one
/// more thread: about fifty microseconds of work. A call smaller than that
/// per thread runs faster on fewer threads.
constexpr double thread_work = 65536.0;

/// True when options(Tovl.batch_size) is set: tests and tuning then get
/// the team they ask for, however little work a batch holds. R's thread
/// only.
inline bool batches_tuned() {
  return Rf_GetOption1(Rf_install("Tovl.batch_size")) != R_NilValue;
}

/// Threads worth waking for `work` cheap steps: one per thread_work of
/// them, at least one and at most `threads` (all of them when `tuned`).
inline int team_for_work(int threads, double work, bool tuned) {
  if (tuned) return threads;
  return static_cast<int>(
      std::max(1.0, std::min(double(threads), std::floor(work / thread_work))));
}

/// Threads worth starting when each needs `workspace_bytes` of its own: the
/// first costs what one thread costs today, the others share team_bytes.
inline int team_size(int threads, double workspace_bytes) {
  const double extra = team_bytes / std::max(workspace_bytes, 1.0);
  return static_cast<int>(
      std::max(1.0, std::min(double(threads), 1.0 + extra)));
}

/// Threads worth starting to count `n_columns` columns of `n` statistics,
/// one column per thread: each needs its own `n` sorted doubles, and each
/// column is a sort and a search per value. R's thread only.
inline int team_for_counting(int threads, batch_count n,
                             batch_count n_columns) {
  const double column_work = double(n) * std::log2(double(n) + 2.0);
  const int team = std::min(
      team_size(threads, 8.0 * double(n)),
      team_for_work(threads, column_work * double(n_columns), batches_tuned()));
  return static_cast<int>(
      std::max<batch_count>(1, std::min<batch_count>(team, n_columns)));
}

/// The number of the calling thread within its team (0 outside a team).
inline int thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

/// How a batched run ended early, if it did.
enum class batch_stop { none, interrupted, failed };

/// Keeps the failure of the lowest item, so that a team reports the one a
/// single thread would have met first.
class first_failure {
 public:
  void record(batch_count item, std::exception_ptr failure) {
#ifdef _OPENMP
#pragma omp critical(tovl_first_failure)
#endif
    {
      if (!failure_ || item < item_) {
        failure_ = failure;
        item_ = item;
      }
    }
  }
  bool any() const { return static_cast<bool>(failure_); }
  [[noreturn]] void rethrow() const { std::rethrow_exception(failure_); }

 private:
  std::exception_ptr failure_;
  batch_count item_ = 0;
};

/// Runs items [first, end): draw(item, slot) on R's thread in item order,
/// evaluate(item, slot, thread) on the team. `slot` is the item's place in
/// the double buffer of 2 * batch slots; `item_work` counts the cheap
/// steps (draws, multiply-adds) of one item, for the interrupt poll. Draws
/// may throw (the run stops there, as a single thread would); evaluations
/// are expected not to, and a failure is kept and rethrown on R's thread
/// after the team has joined. Returns batch_stop::interrupted when the user
/// pressed Ctrl-C. When R's thread takes longer to draw a batch than the
/// team to evaluate one, threads would only wait at the end of each batch,
/// burning CPU: the team of the next batch is then cut to what keeps pace
/// with the draws (the team size changes no result).
template <class Draw, class Evaluate>
batch_stop run_batches(batch_count first, batch_count end, batch_count batch,
                       int threads, double item_work, interrupt_poll& poll,
                       Draw&& draw, Evaluate&& evaluate) {
  const std::uint64_t work =
      static_cast<std::uint64_t>(std::min(std::max(item_work, 1.0), 1e18));
  if (first >= end) return batch_stop::none;
  const bool tuned = batches_tuned();
  first_failure failure;
  std::atomic<bool> stop(false);
  bool interrupted = false;
  // Draws items [from, to) into the half of the buffer that `half` names;
  // false when a draw failed or the user interrupted.
  auto draw_batch = [&](batch_count from, batch_count to, batch_count half) {
    for (batch_count item = from; item < to; ++item) {
      if (poll.requested(work)) {
        interrupted = true;
        return false;
      }
      try {
        draw(item, half * batch + (item - from));
      } catch (...) {
        failure.record(item, std::current_exception());
        return false;
      }
    }
    return true;
  };
  using clock = std::chrono::steady_clock;
  auto seconds_since = [](clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
  };
  bool drawn = draw_batch(first, std::min(end, first + batch), 0);
  int team = threads;
  for (batch_count from = first, half = 0; drawn && from < end;
       from += batch, half = 1 - half) {
    const batch_count to = std::min(end, from + batch);
    team =
        std::min(team, team_for_work(threads, double(to - from) * work, tuned));
    const batch_count next_to = std::min(end, to + batch);
    bool next_drawn = true;
    double draw_seconds = 0.0;
    double evaluate_seconds = 0.0;
#ifdef _OPENMP
#pragma omp parallel num_threads(team) if (team > 1)
#endif
    {
      const int me = thread_number();
      if (me == 0 && to < end) {
        const clock::time_point start = clock::now();
        next_drawn = draw_batch(to, next_to, 1 - half);
        draw_seconds = seconds_since(start);
      }
      double spent = 0.0;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1) nowait
#endif
      for (batch_count item = from; item < to; ++item) {
        if (stop.load(std::memory_order_relaxed)) continue;
        if (me == 0 && poll.requested(work)) {
          interrupted = true;
          stop.store(true, std::memory_order_relaxed);
          continue;
        }
        const clock::time_point start = clock::now();
        try {
          evaluate(item, half * batch + (item - from), me);
        } catch (...) {
          failure.record(item, std::current_exception());
          stop.store(true, std::memory_order_relaxed);
        }
        spent += seconds_since(start);
      }
#ifdef _OPENMP
#pragma omp atomic
#endif
      evaluate_seconds += spent;
    }
    if (stop.load() || !next_drawn) break;
    if (draw_seconds > 0.0) {
      // Helpers that evaluate a batch in the time R's thread draws one,
      // with a fifth to spare.
      const double helpers = std::ceil(1.2 * evaluate_seconds / draw_seconds);
      team = static_cast<int>(std::min(double(threads), 1.0 + helpers));
    }
  }
  if (failure.any()) failure.rethrow();
  return interrupted ? batch_stop::interrupted : batch_stop::none;
}

}  // namespace tovl

#endif
