// The pre-render filter: probabilistic sampling up to a level, then a per-key sliding-window rate
// limit. It runs before any rendering, so a dropped record costs a hash lookup and nothing more.
//
// `native_filter` is built from validated `filter_stages` (`make_filter_stages` checks the settings
// and produces the error texts) and is shared by every thread that logs: the stages are fixed at
// construction, the rate limiter keeps its state behind its own mutex, and the drop counters sit
// behind a separate one; the two mutexes are never held together. Sampling takes no lock: each
// thread draws from its own generator. Time comes from an injected monotonic clock so tests can
// drive it; rate-limit decisions never depend on the wall clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace qf {

// Instants of a monotonic clock, as the time since its epoch.
using monotonic_instant = std::chrono::nanoseconds;
// A source of monotonic instants; must never go backwards.
using monotonic_clock = std::function<monotonic_instant()>;

// The process's monotonic clock (CLOCK_MONOTONIC on Linux).
monotonic_instant steady_now() noexcept;

// ---- settings ---------------------------------------------------------------------------------

struct filter_settings {
  double sample_rate = 1.0;
  std::optional<std::string> sample_max_level;  // a level method name; unknown names count as 20
  std::optional<std::uint64_t> rate_limit_max;
  double rate_limit_period = 60.0;  // seconds
};

struct sampling_stage {
  double rate;                             // 0 <= rate < 1
  std::optional<std::uint32_t> max_level;  // records above it are never sampled out
};

struct rate_limit_settings {
  std::uint64_t max;                // admissions per key within any window of `period`
  std::chrono::nanoseconds period;  // saturates at nanoseconds::max() (nothing could expire anyway)
};

// What a valid `filter_settings` turns into: sampling (when the rate is below 1) runs first.
struct filter_stages {
  std::optional<sampling_stage> sampling;
  std::optional<rate_limit_settings> rate_limit;
};

// Checks the settings in order (rate, max, period, period range) and fails with invalid_value and
// the message naming the first bad one.
result<filter_stages> make_filter_stages(const filter_settings& settings);

// Converts a period in seconds to the nearest nanosecond, exactly (no float rounding on the way).
// Fails for 2^64 seconds or more, or NaN; below 2^-31 s gives zero.
result<std::chrono::nanoseconds> period_from_seconds(double seconds);

// A float as shortest round-trip plain decimal without exponent: 2 for 2.0, 0.0000001 for 1e-07,
// NaN, inf, -inf.
std::string plain_decimal(double v);

// SipHash-1-3 of `data` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

// ---- sampling ---------------------------------------------------------------------------------

// A uniform draw in [0, 1) from this thread's wyrand generator, seeded on the thread's first draw
// from the monotonic time and the thread's identity.
double sampling_draw() noexcept;

// Keeps the record? Levels above `max_level` always pass; a rate of 0 drops without a draw.
bool sampling_keeps(const sampling_stage& stage, std::uint32_t level) noexcept;

// ---- rate limiting ----------------------------------------------------------------------------

// An exact sliding-window log per key: in any interval of length `period`, at most `max` records of
// one key are admitted. Refused records leave the window unchanged. The map is bounded: a new key
// arriving at `key_capacity` keys first prunes expired instants and, if still full, evicts the
// least recently seen keys down to `eviction_target`. Keys are often formatted messages carrying
// outside text, so the map hashes them with SipHash under a random key of its own: nobody can
// craft keys that pile into one bucket. Thread-safe; every decision, including the clock read,
// runs under one mutex, so the instants of each key are recorded in order.
class rate_limiter {
 public:
  static constexpr std::uint64_t prune_interval = 1000;  // admissions between two full prunes
  static constexpr std::size_t key_capacity = 8192;
  static constexpr std::size_t eviction_target = key_capacity - key_capacity / 10;  // 7373

  rate_limiter(rate_limit_settings settings, monotonic_clock clock);

  // Admits (true) or refuses (false) one record of `key`. Fails only with no_memory, leaving the
  // state consistent (at worst an extra empty key that the next prune removes).
  result<bool> admit(std::string_view key);

  std::size_t key_count() const;

 private:
  // The admission instants of one key, oldest first: a ring that grows up to `max` entries. The
  // first two live inline, which spares a new key an allocation and a prune a pointer chase.
  class instant_ring {
   public:
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    monotonic_instant front() const noexcept { return data()[head_]; }
    void push_back(monotonic_instant t, std::uint64_t max);  // strong guarantee
    void expire(monotonic_instant cutoff) noexcept;          // drops instants <= cutoff

   private:
    static constexpr std::size_t inline_capacity = 2;
    monotonic_instant* data() noexcept { return heap_ ? heap_.get() : inline_; }
    const monotonic_instant* data() const noexcept { return heap_ ? heap_.get() : inline_; }

    monotonic_instant inline_[inline_capacity] = {};
    std::unique_ptr<monotonic_instant[]> heap_;
    std::size_t capacity_ = inline_capacity;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
  };

  struct key_window {
    instant_ring admitted;
    // Recency as a call sequence number: it orders like the instants (read under the lock) and
    // breaks the ties of a coarse clock by call order.
    std::uint64_t last_seen = 0;
  };

  // Keys carry their hash: a call hashes its key once, and erasing (prune, eviction) rehashes nothing.
  struct key_text {
    std::pmr::string text;
    std::size_t hash;
  };
  struct key_lookup {
    std::string_view text;
    std::size_t hash;
  };
  struct key_hash {
    using is_transparent = void;
    std::size_t operator()(const key_text& k) const noexcept { return k.hash; }
    std::size_t operator()(const key_lookup& k) const noexcept { return k.hash; }
  };
  struct key_equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
  };

  using key_map = std::pmr::unordered_map<key_text, key_window, key_hash, key_equal>;

  void prune(std::optional<monotonic_instant> cutoff);
  void evict_least_recent();

  std::uint64_t hash_of(std::string_view key) const noexcept { return siphash13(hash_key_[0], hash_key_[1], key); }

  const std::uint64_t max_;
  const std::array<std::uint64_t, 2> hash_key_;
  const std::chrono::nanoseconds period_;
  const monotonic_clock clock_;
  mutable std::mutex mutex_;
  // Nodes and key texts come from a pool: the map is bounded, so the pool is too, and a flood of
  // new keys recycles the blocks of evicted ones instead of going through malloc and free.
  std::pmr::unsynchronized_pool_resource pool_;
  key_map keys_{&pool_};
  std::vector<std::pair<std::uint64_t, key_map::iterator>> eviction_order_;  // reused scratch
  std::uint64_t admissions_since_prune_ = 0;
  // No instant in the map is older than this: a prune whose cutoff lies before it would remove
  // nothing, so it is skipped. Set by each full prune, lowered by admissions.
  monotonic_instant oldest_bound_ = monotonic_instant::max();
  std::uint64_t calls_ = 0;
};

// ---- the filter -------------------------------------------------------------------------------

struct filter_stats {
  std::uint64_t sampled = 0;
  std::uint64_t rate_limited = 0;
};

class native_filter {
 public:
  explicit native_filter(const filter_stages& stages, monotonic_clock clock = steady_now);

  // Keeps the record of `level` grouped under `key`? A drop is counted under the stage that made
  // it; later stages are not consulted, so a sampled-out record never uses a rate-limit slot.
  result<bool> allow(std::string_view key, std::uint32_t level);

  bool is_empty() const noexcept { return !sampling_ && !rate_limit_; }
  filter_stats stats() const;

 private:
  const std::optional<sampling_stage> sampling_;
  std::optional<rate_limiter> rate_limit_;
  mutable std::mutex stats_mutex_;
  filter_stats stats_;
};

}  // namespace qf
