// The threads of a call: how many (options(Tovl.threads), the cores this
// process may run on, the work and the memory at hand), how they start and
// end, and the per-column run of the counting steps. Helper threads are
// plain POSIX threads started for the call and joined before it returns:
// idle helpers sleep on a condition variable instead of spinning at a
// barrier, so they leave a core shared with other work to that work, and a
// thread that cannot be started (no address space for its stack, say) only
// makes the team smaller. Helpers never touch R.
#ifndef TOVL_COMMON_TEAM_H
#define TOVL_COMMON_TEAM_H

#include <Rinternals.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/interrupts.h"

namespace tovl {

using batch_count = std::int64_t;

/// The most threads a call may use: beyond this a team costs more to start
/// than it gains, and an absurd value is more likely a mistake.
constexpr int max_threads = 1024;

/// Bytes the team's extra workspaces may take beyond one thread's.
constexpr double team_bytes = 32.0 * 1024 * 1024;

/// Cheap steps (draws, multiply-adds, comparisons) that pay for waking one
/// more thread: about fifty microseconds of work. A call smaller than that
/// per thread runs faster on fewer threads.
constexpr double thread_work = 65536.0;

/// Address space kept free beside the helpers' stacks, for what R's thread
/// and the libraries map while the team runs.
constexpr double address_space_reserve = 16.0 * 1024 * 1024;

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
    throw std::invalid_argument(
        std::string(name) + " must be a whole number from 1 to " +
        std::to_string(limit) + "; set it to one, or to NULL for the default");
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
    throw std::invalid_argument(
        std::string("environment variable ") + name +
        " must be a whole number from 1 to " + std::to_string(limit) +
        " (it is \"" + value +
        "\"); set it to one, or unset it for the default");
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

/// OMP_THREAD_LIMIT as a positive count, or max_threads when it is unset or
/// not one (the cap that the OpenMP convention gives every threaded
/// library of a process).
inline int thread_limit() {
  const char* text = std::getenv("OMP_THREAD_LIMIT");
  if (text == nullptr) return max_threads;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 1) return max_threads;
  return static_cast<int>(std::min<long>(v, max_threads));
}

/// Set in a child of fork(): a forked child has none of its parent's
/// threads, so a child (a worker of parallel::mclapply, say) runs every
/// call on its own thread, as a parent sharing its cores expects.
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

}  // namespace detail

/// The cores this process may run on (its CPU affinity, as taskset sets
/// it), at least 1.
inline int cores_offered() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
#endif
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

namespace detail {

/// The cores offered, capped by OMP_THREAD_LIMIT and R CMD check.
inline int default_threads() {
  int n = std::min(cores_offered(), thread_limit());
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
  return detail::in_forked_child().load() ? 1 : n;
}

/// True when options(Tovl.batch_size) is set: tests and tuning then get
/// the team they ask for, however little work a batch holds and however
/// few cores there are. R's thread only.
inline bool batches_tuned() {
  return Rf_GetOption1(Rf_install("Tovl.batch_size")) != R_NilValue;
}

/// Work that does not limit a team.
constexpr double any_work = std::numeric_limits<double>::infinity();

/// The one rule for the size of a team: the threads worth starting, out of
/// the `threads` asked for, when each needs `workspace_bytes` of its own,
/// the call does `work` cheap steps in all and splits into at most `tasks`
/// pieces. The first thread costs what one thread costs alone, the others
/// share team_bytes. Unless the batches are tuned (batches_tuned()), one
/// thread per thread_work steps and never more than the cores offered: a
/// thread beyond them only waits for a core. At least 1. R's thread only.
inline int team_for(int threads, double workspace_bytes, double work = any_work,
                    batch_count tasks = max_threads) {
  double team = std::min(double(threads),
                         1.0 + team_bytes / std::max(workspace_bytes, 1.0));
  if (!batches_tuned()) {
    team = std::min(
        {team, double(cores_offered()), std::floor(work / thread_work)});
  }
  return static_cast<int>(std::max(1.0, std::min(team, double(tasks))));
}

namespace detail {

/// Bytes of address space one more thread maps: its stack (the default of
/// new threads, from RLIMIT_STACK) and a guard page, with a page to spare.
inline double thread_address_space() {
  std::size_t stack = 8u << 20;
#ifdef __GLIBC__
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
#endif
  return double(stack) + 2.0 * double(sysconf(_SC_PAGESIZE));
}

/// Bytes of address space this process has mapped, from /proc; 0 where
/// that cannot be read.
inline double mapped_bytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0.0;
  unsigned long long pages = 0;
  const int read = std::fscanf(file, "%llu", &pages);
  std::fclose(file);
  return read == 1 ? double(pages) * double(sysconf(_SC_PAGESIZE)) : 0.0;
}

}  // namespace detail

/// Helpers (threads beyond R's) whose stacks fit in the address space left
/// under RLIMIT_AS, at most `helpers`: a process limited by `ulimit -v`
/// runs smaller teams instead of failing to start threads.
inline int helpers_that_fit(int helpers) {
  if (helpers <= 0) return 0;
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return helpers;
  }
  const double left =
      double(limit.rlim_cur) - detail::mapped_bytes() - address_space_reserve;
  const double fit = std::floor(left / detail::thread_address_space());
  return static_cast<int>(std::max(0.0, std::min(double(helpers), fit)));
}

namespace detail {

/// What a helper thread runs: body(number).
template <class Body>
struct helper_thread {
  Body* body;
  int number;
  pthread_t id;
};

template <class Body>
void* run_helper(void* start) {
  auto* helper = static_cast<helper_thread<Body>*>(start);
  (*helper->body)(helper->number);
  return nullptr;
}

}  // namespace detail

/// Runs lead() on R's thread while up to `threads` - 1 helpers run
/// helper(t), t = 1, 2, ..., and returns once all have ended. `lead` and
/// `helper` must not throw, and `lead` must end the helpers' work. Helpers
/// start with every signal blocked, so that R's thread receives Ctrl-C. A
/// helper that cannot be started (too little memory, a process limit)
/// leaves the team smaller: work is shared out as it goes, so the results
/// do not depend on the team's size.
template <class Helper, class Lead>
void run_team(int threads, Helper& helper, Lead&& lead) {
  const int wanted = helpers_that_fit(threads - 1);
  std::vector<detail::helper_thread<Helper>> helpers(
      static_cast<std::size_t>(std::max(wanted, 0)));
  int started = 0;
  if (wanted > 0) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (; started < wanted; ++started) {
      helpers[started] = {&helper, started + 1, pthread_t()};
      if (pthread_create(&helpers[started].id, nullptr,
                         detail::run_helper<Helper>, &helpers[started]) != 0) {
        break;
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  lead();
  for (int t = 0; t < started; ++t) pthread_join(helpers[t].id, nullptr);
}

/// Threads worth starting to count `n_columns` columns of `n` statistics,
/// one column per thread: each needs its own `n` sorted doubles, and each
/// column is a sort and a search per value. R's thread only.
inline int team_for_counting(int threads, batch_count n,
                             batch_count n_columns) {
  return team_for(threads, 8.0 * double(n),
                  double(n) * std::log2(double(n) + 2.0) * double(n_columns),
                  n_columns);
}

/// Runs column(c, thread) for every c in [0, n_columns) on a team of
/// `team` threads, each taking the next column when done with one, where
/// `thread` is below `team`. R's thread asks R for an interrupt before each
/// of its columns; returns true when the user pressed Ctrl-C, and the
/// remaining columns are then left undone. `column` must not throw.
template <class Column>
bool interrupted_by_columns(batch_count n_columns, int team,
                            interrupt_poll& poll, Column&& column) {
  std::atomic<batch_count> next(0);
  std::atomic<bool> interrupted(false);
  auto helper = [&](int thread) {
    for (;;) {
      if (interrupted.load(std::memory_order_relaxed)) return;
      const batch_count c = next.fetch_add(1);
      if (c >= n_columns) return;
      column(c, thread);
    }
  };
  run_team(team, helper, [&] {
    for (;;) {
      const batch_count c = next.fetch_add(1);
      if (c >= n_columns) return;
      if (poll.requested_now()) {
        interrupted.store(true);
        return;
      }
      column(c, 0);
    }
  });
  return interrupted.load();
}

}  // namespace tovl

#endif
