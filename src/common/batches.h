// Work split between R's thread and a team of threads, with identical
// results for any team size: R's thread makes every draw, in the order a
// single thread would, into a batch of slots; the team evaluates the
// batches already drawn while R's thread draws the next one into the other
// half of a double buffer. Also the scratch bounds that size the batches.
#ifndef TOVL_COMMON_BATCHES_H
#define TOVL_COMMON_BATCHES_H

#include <Rinternals.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <type_traits>

#include "common/interrupts.h"
#include "common/streamed_stores.h"
#include "common/team.h"

namespace tovl {

/// Bytes the double buffer of drawn batches may take: with team_bytes, 64
/// MB in all, whatever the number of draws, on top of what one thread
/// needs.
constexpr double batch_bytes = 32.0 * 1024 * 1024;

/// Items in a batch at most: enough to keep a team busy between two draws.
constexpr batch_count max_batch_items = 4096;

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

/// How a batched run ended early, if it did; a failure is rethrown instead.
enum class batch_stop { none, interrupted };

/// Keeps the failure of the lowest item, so that a team reports the one a
/// single thread would have met first.
class first_failure {
 public:
  void record(batch_count item, std::exception_ptr failure) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_ || item < item_) {
      failure_ = failure;
      item_ = item;
    }
    lowest_.store(item_);
  }
  /// The lowest failed item so far, or `none` when none failed.
  batch_count lowest(batch_count none) const {
    const batch_count item = lowest_.load();
    return item < 0 ? none : item;
  }
  bool any() const { return lowest_.load() >= 0; }
  [[noreturn]] void rethrow() const { std::rethrow_exception(failure_); }

 private:
  std::mutex mutex_;
  std::exception_ptr failure_;
  batch_count item_ = 0;
  std::atomic<batch_count> lowest_{-1};
};

/// Where the items of a batched run live: the items of batch b (from
/// first + b * batch) take half b % 2 of a double buffer of 2 * batch
/// slots, in order.
struct double_buffer {
  batch_count first;
  batch_count batch;
  int half_of(batch_count item) const {
    return static_cast<int>(((item - first) / batch) % 2);
  }
  batch_count slot_of(batch_count item) const {
    return half_of(item) * batch + (item - first) % batch;
  }
};

/// One batched run (run_batches): R's thread draws batches and publishes
/// them, the team claims the published items and evaluates them, and each
/// half of the double buffer counts its evaluated items so that R's thread
/// knows when it may draw into that half again.
template <class Draw, class Evaluate>
class batch_run {
 public:
  batch_run(batch_count first, batch_count end, batch_count batch, int team,
            std::uint64_t work, interrupt_poll& poll, Draw& draw,
            Evaluate& evaluate)
      : buffer_{first, batch},
        end_(end),
        team_(team),
        work_(work),
        // Items claimed at once: about 8192 cheap steps, to pay for the
        // claim and keep neighbouring results on one thread, but at most a
        // quarter of a batch per thread, so that the team ends a batch
        // together.
        chunk_(std::max<batch_count>(
            1, std::min<batch_count>(batch_count(8192 / work),
                                     batch / (4 * batch_count(team))))),
        poll_(poll),
        draw_(draw),
        evaluate_(evaluate),
        next_(first),
        published_(first),
        awake_(team - 1) {}

  batch_stop run() {
    auto helper = [this](int thread) { help(thread); };
    run_team(team_, helper, [this] { lead(); });
    if (failure_.any()) failure_.rethrow();
    return interrupted_ ? batch_stop::interrupted : batch_stop::none;
  }

 private:
  /// Batches in a row drawn while the team had nothing left to do, after
  /// which one helper sleeps: a team of the right size is idle at most
  /// draws too, and letting one sleep at once would make it fall behind
  /// every other batch, R's thread waiting each time.
  static constexpr int idle_publishes_to_sleep = 8;

  /// Claims items [from, to) of those drawn; false when there are none.
  bool claim(batch_count& from, batch_count& to) {
    batch_count i = next_.load();
    for (;;) {
      const batch_count ready = published_.load();
      if (halted_.load(std::memory_order_relaxed) || i >= ready) return false;
      const batch_count j = std::min(ready, i + chunk_);
      if (next_.compare_exchange_weak(i, j)) {
        from = i;
        to = j;
        return true;
      }
    }
  }

  /// Counts `count` more evaluated items of half h, waking R's thread when
  /// it waits for them.
  void count_evaluated(int h, batch_count count) {
    if (count > 0 &&
        evaluated_[h].fetch_add(count) + count == awaited_[h].load()) {
      std::lock_guard<std::mutex> lock(mutex_);
      freed_.notify_all();
    }
  }

  /// Evaluates items [from, to) of a claim and counts them once per half:
  /// one shared write per claim, not per item.
  void evaluate_items(batch_count from, batch_count to, int thread) {
    batch_count in_half[2] = {0, 0};
    for (batch_count item = from; item < to; ++item) {
      try {
        evaluate_(item, buffer_.slot_of(item), thread);
      } catch (...) {
        failure_.record(item, std::current_exception());
      }
      ++in_half[buffer_.half_of(item)];
    }
    count_evaluated(0, in_half[0]);
    count_evaluated(1, in_half[1]);
  }

  void signal_helpers() {
    std::lock_guard<std::mutex> lock(mutex_);
    drawn_.notify_all();
  }

  /// Ends the run on the user's Ctrl-C: no item is started after it.
  void halt() {
    interrupted_ = true;
    halted_.store(true);
  }

  /// Helper `thread` (1 .. awake take items; the others sleep): claims and
  /// evaluates until the draws are closed and every item is taken.
  void help(int thread) {
    auto working = [&] { return closed_.load() || thread <= awake_.load(); };
    for (;;) {
      batch_count from = 0, to = 0;
      if (working() && claim(from, to)) {
        evaluate_items(from, to, thread);
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      drawn_.wait(lock, [&] {
        return halted_.load() || closed_.load() ||
               (working() && next_.load() < published_.load());
      });
      if (halted_.load() ||
          (closed_.load() && next_.load() >= published_.load()))
        return;
    }
  }

  /// R's thread evaluates the items of a claim after asking for an
  /// interrupt; false when the user pressed Ctrl-C.
  bool lead_evaluates(batch_count from, batch_count to) {
    if (poll_.requested(work_ * std::uint64_t(to - from))) {
      halt();
      signal_helpers();
      return false;
    }
    evaluate_items(from, to, 0);
    return true;
  }

  /// Waits, helping, until `target` items of half h are evaluated; false on
  /// an interrupt. A team that falls behind the draws wakes one more
  /// helper.
  bool wait_for_half(int h, batch_count target) {
    awaited_[h].store(target);
    if (evaluated_[h].load() < target && awake_.load() < team_ - 1) {
      awake_.fetch_add(1);
      signal_helpers();
    }
    while (evaluated_[h].load() < target) {
      batch_count from = 0, to = 0;
      if (claim(from, to)) {
        if (!lead_evaluates(from, to)) return false;
        continue;
      }
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait_for(lock, std::chrono::milliseconds(20),
                      [&] { return evaluated_[h].load() >= target; });
      lock.unlock();
      if (evaluated_[h].load() < target && poll_.requested_now()) {
        halt();
        signal_helpers();
        return false;
      }
    }
    return true;
  }

  /// Draws items [from, to) in order; returns the item the draws stopped
  /// at (`to` unless a draw threw or the user pressed Ctrl-C).
  batch_count draw_batch(batch_count from, batch_count to) {
    batch_count item = from;
    for (; item < to; ++item) {
      if (poll_.requested(work_)) {
        halt();
        break;
      }
      try {
        draw_(item, buffer_.slot_of(item));
      } catch (...) {
        failure_.record(item, std::current_exception());
        break;
      }
    }
    return item;
  }

  /// A team that kept waiting for the draws over idle_publishes_to_sleep
  /// batches lets one helper sleep, so that a draw-bound run wakes no more
  /// threads than keep pace (the team's size changes no result).
  void pace_team(int& idle_publishes) {
    if (evaluated_[0].load() + evaluated_[1].load() !=
        published_.load() - buffer_.first) {
      idle_publishes = 0;
    } else if (++idle_publishes >= idle_publishes_to_sleep &&
               awake_.load() > 1) {
      awake_.fetch_sub(1);
      idle_publishes = 0;
    }
  }

  /// Makes items up to `item` claimable.
  void publish(batch_count item) {
    // Draws stored past the cache are seen before the batch is claimed.
    fence_stores_past_cache();
    std::lock_guard<std::mutex> lock(mutex_);
    published_.store(item);
    drawn_.notify_all();
  }

  /// R's thread: draws batch b once batch b - 2 is evaluated, helping the
  /// team meanwhile; then evaluates what is left.
  void lead() {
    int idle_publishes = 0;
    batch_count in_half[2] = {0, 0};
    const batch_count batch = buffer_.batch;
    for (batch_count from = buffer_.first, b = 0; from < end_;
         from += batch, ++b) {
      const int h = static_cast<int>(b % 2);
      if (!wait_for_half(h, in_half[h])) break;
      // Batches up to b - 2 are evaluated: a failure there ends the draws.
      if (failure_.lowest(end_) < from - batch) break;
      const batch_count to = std::min(end_, from + batch);
      const batch_count item = draw_batch(from, to);
      in_half[h] += item - from;
      pace_team(idle_publishes);
      publish(item);
      if (item < to) break;
    }
    closed_.store(true);
    signal_helpers();
    batch_count from = 0, to = 0;
    while (claim(from, to) && lead_evaluates(from, to)) {
    }
  }

  const double_buffer buffer_;
  const batch_count end_;
  const int team_;
  const std::uint64_t work_;
  const batch_count chunk_;
  interrupt_poll& poll_;
  Draw& draw_;
  Evaluate& evaluate_;
  first_failure failure_;
  bool interrupted_ = false;
  // Set on an interrupt: no item is started after it.
  std::atomic<bool> halted_{false};
  // No batch is published after it.
  std::atomic<bool> closed_{false};
  // Each on a cache line of its own: every thread writes them.
  alignas(64) std::atomic<batch_count> next_;
  alignas(64) std::atomic<batch_count> published_;
  // Items evaluated, by half, counted from the start; R's thread waits for
  // awaited_[h] of them.
  alignas(64) std::atomic<batch_count> evaluated_[2] = {{0}, {0}};
  alignas(64) std::atomic<batch_count> awaited_[2] = {{-1}, {-1}};
  // Helpers 1 .. awake_ take items; the others sleep. R's thread wakes one
  // more when the team falls behind its draws and lets one sleep when the
  // team keeps waiting for them.
  std::atomic<int> awake_;
  std::mutex mutex_;
  std::condition_variable drawn_;
  std::condition_variable freed_;
};

/// Runs items [first, end): draw(item, slot) on R's thread in item order,
/// evaluate(item, slot, thread) on the team, `thread` below `threads`.
/// `slot` is the item's place in the double buffer of 2 * batch slots
/// (double_buffer): R's thread draws batch b once batch b - 2 is evaluated,
/// helping the team while it is not. `item_work` counts the cheap steps
/// (draws, multiply-adds) of one item, for the team's size and the
/// interrupt poll. A draw that throws ends the draws (the items before it
/// are evaluated, as a single thread would); an evaluation that throws ends
/// them before batch b + 2 when it is in batch b, whatever the team, so the
/// generator state is that of one thread. The lowest failure is rethrown on
/// R's thread after the team has ended. Returns batch_stop::interrupted
/// when the user pressed Ctrl-C.
template <class Draw, class Evaluate>
batch_stop run_batches(batch_count first, batch_count end, batch_count batch,
                       int threads, double item_work, interrupt_poll& poll,
                       Draw&& draw, Evaluate&& evaluate) {
  const std::uint64_t work =
      static_cast<std::uint64_t>(std::min(std::max(item_work, 1.0), 1e18));
  if (first >= end) return batch_stop::none;
  const int team = team_for(
      threads, 0.0, double(std::min(batch, end - first)) * double(work));
  using run_of = batch_run<typename std::remove_reference<Draw>::type,
                           typename std::remove_reference<Evaluate>::type>;
  return run_of(first, end, batch, team, work, poll, draw, evaluate).run();
}

}  // namespace tovl

#endif
