// The FIFO between a queue's producers (any number, any thread) and its one consumer. A producer
// claims a position with one compare-exchange and publishes its item with one release store: no
// lock, no allocation (but once per segment), so producers never wait for each other's hold time.
//
// One word decides an admission: the tail position, the slots reserved for producers the owner
// promised room to, and the closed bit. So closed is seen before full, the bound counts the
// reservations, and a slot reserved for a woken producer cannot go to one that did not wait.
//
// Items live in a chain of segments of `segment_slots` slots; a segment spans 64 positions, the
// last of them its end mark. The producer that claims a segment's last slot brings the next
// segment and moves the tail past the mark; the others wait out those few instructions. The tail
// segment pointer changes only while the position stands on a mark, so a claim that succeeds lies
// in the segment read just before it, and that segment cannot be recycled before the claimed item
// has been consumed. The consumer recycles the segments it is done with onto a stack (up to
// `kept_segments`), from which only that one producer takes: one at a time, so the stack's pop
// cannot meet the ABA problem.
//
// Positions count modulo 2^44: a distance between two is exact while fewer than 2^44 items are
// queued. Reservations count up to 2^19 - 1.
//
// Threads: `push`, `close`, `closed`, `depth`, `reserved` from any thread; `reserve` and
// `release_reserved_beyond` by the owner's bookkeeping (any thread); the rest by the consumer
// alone. The owner destroys it once no producer or consumer uses it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/queue/spin.h"

namespace qf {

enum class claim_outcome : std::uint8_t { accepted, full, closed };

// Who claims a slot.
enum class claimant : std::uint8_t {
  fresh,     // any producer
  reserved,  // one holding a slot the owner reserved: takes it, and meets full only when none is left
  admitted,  // one the owner admitted before it closed the queue: closed does not refuse it
};

template <class T>
class segment_queue {
 public:
  static constexpr std::uint64_t segment_slots = 63;

  explicit segment_queue(std::uint64_t maxsize) : maxsize_(maxsize), head_seg_(new segment) {
    tail_.store(head_seg_, std::memory_order_relaxed);
  }
  ~segment_queue() {
    recycle_done();
    for (segment* chain : {head_seg_, free_.load(std::memory_order_relaxed)})
      for (segment* s = chain; s != nullptr;) delete std::exchange(s, s->next.load(std::memory_order_relaxed));
  }
  segment_queue(const segment_queue&) = delete;
  segment_queue& operator=(const segment_queue&) = delete;

  std::uint64_t maxsize() const noexcept { return maxsize_; }

  // Moves `item` in when accepted; otherwise leaves it as it was. Throws std::bad_alloc, with
  // nothing claimed, when a segment is needed and none can be had.
  claim_outcome push(T& item, claimant who = claimant::fresh) {
    const bool reserved = who == claimant::reserved;
    segment* fresh = nullptr;
    std::uint64_t w = word_.load(std::memory_order_acquire);
    backoff wait;
    for (;;) {
      if ((w & closed_bit) != 0 && who != claimant::admitted) return push_free(fresh), claim_outcome::closed;
      const std::uint64_t pos = w >> position_shift;
      const std::uint64_t off = pos & lap_mask;
      if (off == segment_slots) {  // the next segment is being linked
        wait.snooze();
        w = word_.load(std::memory_order_acquire);
        continue;
      }
      std::uint64_t next = w + position_one;
      if (reserved) {
        if (reserved_of(w) == 0) return push_free(fresh), claim_outcome::full;
        next -= reserved_one;
      } else if (maxsize_ != 0 && between(head_.load(std::memory_order_seq_cst), pos) + reserved_of(w) >= maxsize_) {
        return push_free(fresh), claim_outcome::full;
      }
      // The segment after this one comes off the stack, or is made now, before anything is claimed,
      // when the stack is empty: nothing takes from it before this producer does.
      const bool last = off + 1 == segment_slots;
      if (last && fresh == nullptr && free_.load(std::memory_order_acquire) == nullptr) fresh = new segment;
      segment* seg = tail_.load(std::memory_order_acquire);
      if (word_.compare_exchange_weak(w, next, std::memory_order_seq_cst, std::memory_order_acquire)) {
        if (last) {
          segment* after = fresh != nullptr ? std::exchange(fresh, nullptr) : pop_free();
          tail_.store(after, std::memory_order_relaxed);
          word_.fetch_add(position_one, std::memory_order_release);  // past the mark: publishes tail_
          seg->next.store(after, std::memory_order_relaxed);         // published with the slot
        }
        slot& s = seg->slots[off];
        s.value = std::move(item);
        s.ready.store(1, std::memory_order_release);
        push_free(fresh);
        return claim_outcome::accepted;
      }
    }
  }

  // No push succeeds afterwards. Idempotent.
  void close() noexcept { word_.fetch_or(closed_bit, std::memory_order_seq_cst); }
  bool closed() const noexcept { return (word_.load(std::memory_order_acquire) & closed_bit) != 0; }

  // Items claimed and not yet popped (some may still be on their way in).
  std::uint64_t depth() const noexcept {
    const std::uint64_t head = head_.load(std::memory_order_seq_cst);
    return between(head, word_.load(std::memory_order_seq_cst) >> position_shift);
  }
  std::uint64_t reserved() const noexcept { return reserved_of(word_.load(std::memory_order_acquire)); }
  // Reserves up to `n` more slots, never beyond maxsize with the items queued; returns how many.
  std::uint64_t reserve(std::uint64_t n) noexcept {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((w & closed_bit) != 0) return 0;
      const std::uint64_t used = between(head_.load(std::memory_order_seq_cst), w >> position_shift) + reserved_of(w);
      const std::uint64_t room = maxsize_ == 0 ? n : used < maxsize_ ? maxsize_ - used : 0;
      const std::uint64_t grant = std::min({n, room, reserved_most - reserved_of(w)});
      if (grant == 0) return 0;
      if (word_.compare_exchange_weak(w, w + grant * reserved_one, std::memory_order_seq_cst,
                                      std::memory_order_acquire))
        return grant;
    }
  }
  // Gives back the reservations beyond `most`.
  void release_reserved_beyond(std::uint64_t most) noexcept {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    while (reserved_of(w) > most &&
           !word_.compare_exchange_weak(w, w - (reserved_of(w) - most) * reserved_one, std::memory_order_seq_cst,
                                        std::memory_order_acquire)) {
    }
  }

  // ---- the consumer ----
  // A claim beyond the head: its item is published or about to be.
  bool pending() const noexcept { return (word_.load(std::memory_order_seq_cst) >> position_shift) != head_pos_; }
  // The head item once it is published; null while the queue is empty or its producer is still
  // between its claim and its store.
  T* front() noexcept {
    recycle_done();
    slot& s = head_seg_->slots[head_pos_ & lap_mask];
    return s.ready.load(std::memory_order_acquire) != 0 ? &s.value : nullptr;
  }
  // Takes the head item: its room counts for producers at once, while the item stays where it is
  // for the consumer to use until its next call.
  void pop() noexcept {
    head_seg_->slots[head_pos_ & lap_mask].ready.store(0, std::memory_order_relaxed);
    std::uint64_t next = head_pos_ + 1;
    if ((next & lap_mask) == segment_slots) {
      done_seg_ = head_seg_;
      head_seg_ = head_seg_->next.load(std::memory_order_relaxed);  // linked before its last slot was published
      ++next;
    }
    head_pos_ = next & position_mask;
    head_.store(head_pos_, std::memory_order_seq_cst);
  }
  // The head's position, and the items claimed from a position of the head's to the tail: with
  // them the owner counts what was admitted without a counter of its own.
  std::uint64_t head_position() const noexcept { return head_pos_; }
  std::uint64_t claimed_since(std::uint64_t position) const noexcept {
    return between(position, word_.load(std::memory_order_seq_cst) >> position_shift);
  }

 private:
  struct slot {
    T value{};
    std::atomic<std::uint32_t> ready{0};
  };
  struct segment {
    std::atomic<segment*> next{nullptr};
    std::array<slot, segment_slots> slots;
  };

  static constexpr std::uint64_t lap = segment_slots + 1;  // a power of two
  static constexpr std::uint64_t lap_mask = lap - 1;
  static_assert((lap & lap_mask) == 0);
  static constexpr std::uint64_t closed_bit = 1;
  static constexpr int reserved_shift = 1;
  static constexpr std::uint64_t reserved_one = std::uint64_t{1} << reserved_shift;
  static constexpr std::uint64_t reserved_most = (std::uint64_t{1} << 19) - 1;
  static constexpr int position_shift = 20;
  static constexpr std::uint64_t position_one = std::uint64_t{1} << position_shift;
  static constexpr std::uint64_t position_mask = (std::uint64_t{1} << (64 - position_shift)) - 1;

  static std::uint64_t reserved_of(std::uint64_t w) noexcept { return (w >> reserved_shift) & reserved_most; }
  // Items from position `from` (never a mark) up to position `to`: the distance less the marks
  // crossed.
  static std::uint64_t between(std::uint64_t from, std::uint64_t to) noexcept {
    const std::uint64_t d = (to - from) & position_mask;
    return d - (d + (from & lap_mask)) / lap;
  }

  // About 400 KiB of slots: a queue of 10,000 items, once it has been that deep, keeps them all.
  static constexpr std::uint32_t kept_segments = 160;
  // A segment the consumer is done with goes back once nothing of it is in use.
  void recycle_done() noexcept {
    if (done_seg_ != nullptr) push_free(std::exchange(done_seg_, nullptr));
  }
  // Anyone with a segment to spare.
  void push_free(segment* s) noexcept {
    if (s == nullptr) return;
    if (free_count_.fetch_add(1, std::memory_order_relaxed) >= kept_segments) {
      free_count_.fetch_sub(1, std::memory_order_relaxed);
      delete s;
      return;
    }
    segment* top = free_.load(std::memory_order_relaxed);
    do {
      s->next.store(top, std::memory_order_relaxed);
    } while (!free_.compare_exchange_weak(top, s, std::memory_order_release, std::memory_order_relaxed));
  }
  // The producer linking the next segment, having seen the stack hold one: only pushes came since.
  segment* pop_free() noexcept {
    segment* top = free_.load(std::memory_order_acquire);
    while (!free_.compare_exchange_weak(top, top->next.load(std::memory_order_relaxed), std::memory_order_acquire,
                                        std::memory_order_acquire)) {
    }
    free_count_.fetch_sub(1, std::memory_order_relaxed);
    top->next.store(nullptr, std::memory_order_relaxed);
    return top;
  }

  const std::uint64_t maxsize_;
  // Written by every claim: a cache line of its own, with the tail segment every claim reads.
  alignas(64) std::atomic<std::uint64_t> word_{0};
  std::atomic<segment*> tail_{nullptr};
  // Written by the consumer for every item, read by bounded claims.
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<segment*> free_{nullptr};
  std::atomic<std::uint32_t> free_count_{0};
  // The consumer's own.
  alignas(64) segment* head_seg_;
  std::uint64_t head_pos_ = 0;
  segment* done_seg_ = nullptr;  // passed, and its last item possibly still in use
};

}  // namespace qf
