// The ordering procedure of the row shuffle: an introsort of (key, row)
// pairs by key. It is not stable, and where pairs with equal keys end up is
// part of every permutation result, so each step is fixed here by hand
// rather than left to a library sort whose pivot choice may change.
#ifndef TOVL_GENERATORS_ORDER_PAIRS_H
#define TOVL_GENERATORS_ORDER_PAIRS_H

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tovl {

/// One row of the shuffle: its random order key and its row index.
struct order_pair {
  std::int32_t key;
  std::uint32_t row;
};

namespace ordering {

using index = std::ptrdiff_t;

/// Ranges longer than this go through partitioning; shorter ones are left
/// to the final insertion phase.
constexpr index insertion_threshold = 16;

/// The one comparison of the procedure: a's key below b's.
inline bool key_less(const order_pair& a, const order_pair& b) {
  return a.key < b.key;
}

/// Twice the floor of log2(n), for n >= 1.
inline int depth_budget(index n) {
  int floor_log2 = 0;
  while (n > 1) {
    n >>= 1;
    ++floor_log2;
  }
  return 2 * floor_log2;
}

/// Moves the median of the pairs at a, b and c to a by exchanges with a.
inline void median_to_first(order_pair* a, order_pair* b, order_pair* c) {
  if (key_less(*a, *b)) {
    if (key_less(*b, *c)) {
      std::swap(*a, *b);
    } else if (key_less(*a, *c)) {
      std::swap(*a, *c);
    }
  } else if (key_less(*a, *c)) {
    return;
  } else if (key_less(*b, *c)) {
    std::swap(*a, *c);
  } else {
    std::swap(*a, *b);
  }
}

/// Partitions [left, right) around `pivot` and returns the cut. The cursors
/// need no bounds checks: the median of three leaves a key no smaller than
/// the pivot inside the range and the pivot itself just before it, and each
/// exchange puts such stops in place for the next pass.
inline order_pair* unguarded_partition(order_pair* left, order_pair* right,
                                       const order_pair& pivot) {
  while (true) {
    while (key_less(*left, pivot)) ++left;
    --right;
    while (key_less(pivot, *right)) --right;
    if (!(left < right)) return left;
    std::swap(*left, *right);
    ++left;
  }
}

/// Moves `v` from `hole` up towards `top` past parents with smaller keys,
/// then puts it into the hole reached.
inline void push_up(order_pair* heap, index hole, index top,
                    const order_pair& v) {
  index parent = (hole - 1) / 2;
  while (hole > top && key_less(heap[parent], v)) {
    heap[hole] = heap[parent];
    hole = parent;
    parent = (hole - 1) / 2;
  }
  heap[hole] = v;
}

/// Sifts `v` down from `hole` in a max-heap of `len` pairs: the hole first
/// follows the larger child to the bottom, then `v` is pushed back up.
inline void sift_down(order_pair* heap, index hole, index len,
                      const order_pair& v) {
  const index top = hole;
  while (hole < (len - 1) / 2) {
    index child = 2 * hole + 2;
    if (key_less(heap[child], heap[child - 1])) --child;
    heap[hole] = heap[child];
    hole = child;
  }
  // An even-sized heap has one parent with a left child only.
  if (len % 2 == 0 && hole == (len - 2) / 2) {
    heap[hole] = heap[2 * hole + 1];
    hole = 2 * hole + 1;
  }
  push_up(heap, hole, top, v);
}

/// Sorts [first, first + len) by a heap: the bound on work once a range has
/// used up its depth budget.
inline void heap_sort(order_pair* first, index len) {
  if (len < 2) return;
  for (index h = (len - 2) / 2; h >= 0; --h) {
    const order_pair v = first[h];
    sift_down(first, h, len, v);
  }
  for (index heap_len = len; heap_len > 1;) {
    --heap_len;
    const order_pair v = first[heap_len];
    first[heap_len] = first[0];
    sift_down(first, 0, heap_len, v);
  }
}

/// Cuts [first, last) into ranges of at most 16 pairs, each holding no key
/// above any key of the ranges after it; heap-sorts a range instead once
/// `budget` partitions have been spent on the way to it.
inline void partition_phase(order_pair* first, order_pair* last, int budget) {
  while (last - first > insertion_threshold) {
    if (budget == 0) {
      heap_sort(first, last - first);
      return;
    }
    --budget;
    median_to_first(first, first + (last - first) / 2, last - 1);
    order_pair* const cut = unguarded_partition(first + 1, last, *first);
    partition_phase(cut, last, budget);
    last = cut;
  }
}

/// Inserts the pair at `q` into the sorted run before it. Needs a key no
/// greater than its own somewhere before `q`, which stops the scan.
inline void plain_insertion(order_pair* pairs, index q) {
  const order_pair v = pairs[q];
  index place = q;
  while (key_less(v, pairs[place - 1])) {
    pairs[place] = pairs[place - 1];
    --place;
  }
  pairs[place] = v;
}

/// Inserts the pair at `q`, taking a new smallest key straight to position
/// 0 so that the scan never has to pass the front.
inline void guarded_insertion(order_pair* pairs, index q) {
  if (key_less(pairs[q], pairs[0])) {
    const order_pair v = pairs[q];
    for (index p = q; p > 0; --p) pairs[p] = pairs[p - 1];
    pairs[0] = v;
  } else {
    plain_insertion(pairs, q);
  }
}

/// Finishes the order left by the partition phase. Past the first 16 pairs
/// the smallest key of the array stands in front of every pair, so plain
/// insertion is safe there.
inline void final_insertion_phase(order_pair* pairs, index n) {
  const index guarded_end = n > insertion_threshold ? insertion_threshold : n;
  for (index q = 1; q < guarded_end; ++q) guarded_insertion(pairs, q);
  for (index q = guarded_end; q < n; ++q) plain_insertion(pairs, q);
}

}  // namespace ordering

/// Sorts pairs[0..n) ascending by key with the procedure above.
inline void order_pairs(order_pair* pairs, std::size_t n) {
  const ordering::index len = static_cast<ordering::index>(n);
  if (len == 0) return;
  ordering::partition_phase(pairs, pairs + len, ordering::depth_budget(len));
  ordering::final_insertion_phase(pairs, len);
}

}  // namespace tovl

#endif
