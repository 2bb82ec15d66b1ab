#include "core/filter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <thread>

#include "core/duration.h"
#include "core/levels.h"

namespace qf {

monotonic_instant steady_now() noexcept {
  return std::chrono::duration_cast<monotonic_instant>(std::chrono::steady_clock::now().time_since_epoch());
}

// ---- settings ---------------------------------------------------------------------------------

std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation without a precision is the shortest form that reads back as the same double;
  // the largest double needs 309 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, ec == std::errc{} ? end : buf);
}

result<std::chrono::nanoseconds> period_from_seconds(double seconds) {
  if (std::isnan(seconds) || seconds >= 0x1p64)
    return fail(errc::invalid_value, "cannot convert float seconds to Duration: value is either too big or NaN");
  if (seconds < 0) return fail(errc::invalid_value, "cannot convert float seconds to Duration: value is negative");
  return nanoseconds_from_seconds(seconds);
}

result<filter_stages> make_filter_stages(const filter_settings& s) {
  if (!(std::isfinite(s.sample_rate) && s.sample_rate >= 0.0 && s.sample_rate <= 1.0))
    return fail(errc::invalid_value, "sample_rate must be between 0.0 and 1.0, got " + plain_decimal(s.sample_rate));
  if (s.rate_limit_max && *s.rate_limit_max < 1)
    return fail(errc::invalid_value, "rate_limit_max must be >= 1, got " + std::to_string(*s.rate_limit_max));
  // The period is checked even without a limit, so a bad setting fails at configuration time.
  if (!(std::isfinite(s.rate_limit_period) && s.rate_limit_period > 0.0))
    return fail(errc::invalid_value, "rate_limit_period must be > 0, got " + plain_decimal(s.rate_limit_period));
  auto period = period_from_seconds(s.rate_limit_period);
  if (!period) return fail(errc::invalid_value, "rate_limit_period too large: " + period.error().message);

  filter_stages stages;
  if (s.sample_rate < 1.0) {
    std::optional<std::uint32_t> max_level;
    if (s.sample_max_level) max_level = level_number(*s.sample_max_level).value_or(20);
    stages.sampling = sampling_stage{s.sample_rate, max_level};
  }
  if (s.rate_limit_max) stages.rate_limit = rate_limit_settings{*s.rate_limit_max, *period};
  return stages;
}

// ---- hashing ----------------------------------------------------------------------------------

namespace {

std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

struct sip_state {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
  sip_state s{0x736f6d6570736575u ^ k0, 0x646f72616e646f6du ^ k1, 0x6c7967656e657261u ^ k0, 0x7465646279746573u ^ k1};
  const char* p = data.data();
  const std::size_t n = data.size();
  for (const char* end = p + (n & ~std::size_t{7}); p != end; p += 8) s.absorb(load_le64(p));
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

namespace {

// A fresh key per map. Without an entropy source the time and an address still differ per run.
std::array<std::uint64_t, 2> random_hash_key() noexcept {
  try {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> any;
    return {any(device), any(device)};
  } catch (...) {
    const auto now = static_cast<std::uint64_t>(steady_now().count());
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t nth = counter.fetch_add(1, std::memory_order_relaxed);
    return {now ^ reinterpret_cast<std::uintptr_t>(&counter), nth * 0x9e3779b97f4a7c15u};
  }
}

}  // namespace

// ---- sampling ---------------------------------------------------------------------------------

namespace {

struct wyrand_state {
  std::uint64_t state;
  bool seeded;
};

// Trivial, so the per-thread state needs no initialization guard on the hot path.
thread_local wyrand_state sampling_generator{};

std::atomic<std::uint64_t> seeded_threads{0};

[[gnu::noinline]] void seed_generator(wyrand_state& g) noexcept {
  // Only distinctness between threads and runs matters: the time differs between runs, and the
  // thread id plus a process-wide count differ between threads (ids can be reused after exit).
  const std::uint64_t parts[] = {
      static_cast<std::uint64_t>(steady_now().count()),
      static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())),
      seeded_threads.fetch_add(1, std::memory_order_relaxed),
      reinterpret_cast<std::uintptr_t>(&g),
  };
  g.state = siphash13(0, 0, std::string_view(reinterpret_cast<const char*>(parts), sizeof parts));
  g.seeded = true;
}

}  // namespace

double sampling_draw() noexcept {
  wyrand_state& g = sampling_generator;
  if (!g.seeded) seed_generator(g);
  for (;;) {
    g.state += 0x2d358dccaa6c78a5u;
    const unsigned __int128 product = static_cast<unsigned __int128>(g.state) * (g.state ^ 0x8bb84b93962eacc9u);
    const std::uint64_t r = static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
    // 63 bits can round up to 2^63; drawing again keeps u strictly below 1.
    const double u = static_cast<double>(r >> 1) * 0x1p-63;
    if (u < 1.0) return u;
  }
}

bool sampling_keeps(const sampling_stage& stage, std::uint32_t level) noexcept {
  if (stage.max_level && level > *stage.max_level) return true;
  if (stage.rate <= 0.0) return false;
  return sampling_draw() < stage.rate;
}

// ---- rate limiting ----------------------------------------------------------------------------

void rate_limiter::instant_ring::push_back(monotonic_instant t, std::uint64_t max) {
  if (size_ == capacity_) {
    // Grow geometrically, but never past `max`: a key never holds more instants than that.
    const auto grown = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_ * 2, max));
    auto next = std::make_unique_for_overwrite<monotonic_instant[]>(grown);
    const monotonic_instant* old = data();
    for (std::size_t i = 0; i < size_; ++i) next[i] = old[(head_ + i) % capacity_];
    heap_ = std::move(next);
    capacity_ = grown;
    head_ = 0;
  }
  data()[(head_ + size_) % capacity_] = t;
  ++size_;
}

void rate_limiter::instant_ring::expire(monotonic_instant cutoff) noexcept {
  const monotonic_instant* d = data();
  while (size_ != 0 && d[head_] <= cutoff) {
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
    --size_;
  }
}

rate_limiter::rate_limiter(rate_limit_settings settings, monotonic_clock clock)
    : max_(settings.max), hash_key_(random_hash_key()), period_(settings.period), clock_(std::move(clock)) {}

std::size_t rate_limiter::key_count() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

void rate_limiter::prune(std::optional<monotonic_instant> cutoff) {
  // During a burst within one period nothing can expire, and the walk over every key would be
  // wasted (new key per call, callgrind: 2146 -> 1559 instructions).
  if (!cutoff || *cutoff < oldest_bound_) return;
  monotonic_instant oldest = monotonic_instant::max();
  for (auto it = keys_.begin(); it != keys_.end();) {
    instant_ring& admitted = it->second.admitted;
    admitted.expire(*cutoff);
    if (admitted.empty()) {
      it = keys_.erase(it);
    } else {
      oldest = std::min(oldest, admitted.front());
      ++it;
    }
  }
  oldest_bound_ = oldest;
}

void rate_limiter::evict_least_recent() {
  // Built before anything is erased, so a failed allocation leaves the map as it was.
  auto& by_age = eviction_order_;
  by_age.clear();
  by_age.reserve(keys_.size());
  for (auto it = keys_.begin(); it != keys_.end(); ++it) by_age.emplace_back(it->second.last_seen, it);
  const std::size_t victims = keys_.size() - eviction_target;
  std::nth_element(by_age.begin(), by_age.begin() + victims, by_age.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < victims; ++i) keys_.erase(by_age[i].second);
}

result<bool> rate_limiter::admit(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Read under the lock, so each key's instants are recorded in clock order.
  const monotonic_instant now = clock_();
  // Before the clock has run for one period nothing can have expired.
  std::optional<monotonic_instant> cutoff;
  if (now >= period_) cutoff = now - period_;
  try {
    const key_lookup lookup{key, hash_of(key)};
    auto it = keys_.find(lookup);
    if (it == keys_.end()) {
      if (keys_.size() >= key_capacity) {
        prune(cutoff);
        if (keys_.size() >= key_capacity) evict_least_recent();
      }
      it = keys_.try_emplace(key_text{std::pmr::string(key, &pool_), lookup.hash}).first;
    } else if (cutoff) {
      it->second.admitted.expire(*cutoff);
    }
    key_window& window = it->second;
    window.last_seen = ++calls_;
    // A refused record appends nothing, so it never extends the window.
    if (window.admitted.size() >= max_) return false;
    window.admitted.push_back(now, max_);
    oldest_bound_ = std::min(oldest_bound_, now);
    if (++admissions_since_prune_ >= prune_interval) {
      admissions_since_prune_ = 0;
      prune(cutoff);
    }
    return true;
  } catch (const std::bad_alloc&) {
    // A key may have been left without instants; let the next prune walk and drop it.
    oldest_bound_ = monotonic_instant::min();
    return fail(errc::no_memory, "out of memory in the rate limiter");
  }
}

// ---- the filter -------------------------------------------------------------------------------

native_filter::native_filter(const filter_stages& stages, monotonic_clock clock) : sampling_(stages.sampling) {
  if (stages.rate_limit) rate_limit_.emplace(*stages.rate_limit, std::move(clock));
}

result<bool> native_filter::allow(std::string_view key, std::uint32_t level) {
  if (sampling_ && !sampling_keeps(*sampling_, level)) {
    std::lock_guard lock(stats_mutex_);
    ++stats_.sampled;
    return false;
  }
  if (rate_limit_) {
    auto admitted = rate_limit_->admit(key);
    if (!admitted || *admitted) return admitted;
    std::lock_guard lock(stats_mutex_);
    ++stats_.rate_limited;
    return false;
  }
  return true;
}

filter_stats native_filter::stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

}  // namespace qf
