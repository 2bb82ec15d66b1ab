/*
 * Tests the log filter and its parts: settings validation and the exact error text, the conversion
 * of a period in seconds to nanoseconds, a keyed hash checked against reference values, the
 * sampling stage and its random draws, the per-key sliding-window rate limiter, and the filter
 * that runs sampling before rate limiting. The rate limiter and the filter read time through an
 * injected clock function, so manual_clock lets a test place every call at an exact instant. Tests
 * build stages through stages_of, which records a failure if the settings are rejected. Threaded
 * tests check that limits and drop counts hold under concurrent callers.
 */
#include "core/filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qf {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct manual_clock {
  // The counter sits behind a shared pointer so that every clock made by source reads the same
  // value the test sets. It is atomic so reads by the limiter and writes by the test don't race.
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(0);
  monotonic_clock source() const {
    // Captures the shared pointer by copy, so the returned clock stays usable even after this
    // manual_clock is gone.
    return [now = now] { return nanoseconds{now->load()}; };
  }
  void set(nanoseconds t) { now->store(t.count()); }
  void advance(nanoseconds d) { now->fetch_add(d.count()); }
};

// Records a test failure carrying the rejection message, so a test using bad settings shows why.
filter_stages stages_of(filter_settings s) {
  auto stages = make_filter_stages(s);
  EXPECT_TRUE(stages.has_value()) << stages.error().message;
  return *stages;
}

// ---- settings ---------------------------------------------------------------------------------

TEST(PlainDecimal, ShortestPlainForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2"},
      {1e-07, "0.0000001"},
      {-1e-07, "-0.0000001"},
      {1.5, "1.5"},
      {-0.1, "-0.1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-5.0, "-5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {123456.789, "123456.789"},
      {nan, "NaN"},
      {-nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // Each expected text doubles as the failure label. Signed NaN prints as plain "NaN", while -0
  // and -inf keep their sign, and neither 1e-07 nor 1e20 uses an exponent.
  for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text) << c.text;
}

TEST(PeriodFromSeconds, NearestNanosecond) {
  const struct {
    double seconds;
    std::int64_t ns;
  } cases[] = {
      {60.0, 60'000'000'000},
      {1.5, 1'500'000'000},
      {0.1, 100'000'000},  // 0.1 is slightly above a tenth; exact scaling still lands on it
      {1e-9, 1},
      {6e-10, 1},
      {4e-10, 0},
      {0x1p-31, 0},
      {1e-12, 0},
      {0.0, 0},
      {1e10, std::numeric_limits<std::int64_t>::max()},  // saturates: nothing could expire anyway
      {0x1p64 - 0x1p11, std::numeric_limits<std::int64_t>::max()},
  };
  // Worked cases: 6e-10 s rounds up to 1 ns and 4e-10 s rounds down to 0. 1e10 s is 1e19 ns, above
  // the int64 maximum of about 9.22e18, so it saturates. 0x1p64 - 0x1p11 is the largest double
  // below 2^64 and still saturates rather than failing.
  for (const auto& c : cases) {
    auto r = period_from_seconds(c.seconds);
    ASSERT_TRUE(r.has_value()) << c.seconds;
    EXPECT_EQ(r->count(), c.ns) << c.seconds;
  }
  // Rejection is decided on the seconds value: 2^64 and above, infinity and NaN all fail with one
  // fixed message. Smaller values that overflow nanoseconds saturate instead.
  for (double bad : {0x1p64, 1e20, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = period_from_seconds(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "cannot convert float seconds to Duration: value is either too big or NaN");
  }
}

TEST(FilterSettings, FirstBadSettingIsReported) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::optional<std::uint64_t> none;
  const struct {
    const char* name;
    filter_settings settings;
    const char* message;
  } cases[] = {
      {"rate above 1", {1.5, {}, none, 60.0}, "sample_rate must be between 0.0 and 1.0, got 1.5"},
      {"rate NaN", {nan, {}, none, 60.0}, "sample_rate must be between 0.0 and 1.0, got NaN"},
      {"rate negative", {-0.1, {}, none, 60.0}, "sample_rate must be between 0.0 and 1.0, got -0.1"},
      {"rate -inf", {-inf, {}, none, 60.0}, "sample_rate must be between 0.0 and 1.0, got -inf"},
      {"rate before max", {2.0, {}, 0, -1.0}, "sample_rate must be between 0.0 and 1.0, got 2"},
      {"max 0", {1.0, {}, 0, 60.0}, "rate_limit_max must be >= 1, got 0"},
      {"max before period", {1.0, {}, 0, 0.0}, "rate_limit_max must be >= 1, got 0"},
      {"period 0 without max", {1.0, {}, none, 0.0}, "rate_limit_period must be > 0, got 0"},
      {"period -0", {1.0, {}, 1, -0.0}, "rate_limit_period must be > 0, got -0"},
      {"period -5", {1.0, {}, none, -5.0}, "rate_limit_period must be > 0, got -5"},
      {"period tiny negative", {1.0, {}, none, -1e-07}, "rate_limit_period must be > 0, got -0.0000001"},
      {"period NaN", {1.0, {}, 1, nan}, "rate_limit_period must be > 0, got NaN"},
      {"period inf", {1.0, {}, 1, inf}, "rate_limit_period must be > 0, got inf"},
      {"period 1e20",
       {1.0, {}, none, 1e20},
       "rate_limit_period too large: cannot convert float seconds to Duration: value is either too big or NaN"},
  };
  for (const auto& c : cases) {
    auto r = make_filter_stages(c.settings);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Every rejection carries the same code, whichever setting is at fault.
    EXPECT_EQ(r.error().code, errc::invalid_value) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

TEST(FilterSettings, StagesFollowTheSettings) {
  const std::optional<std::uint64_t> none;
  const struct {
    const char* name;
    filter_settings settings;
    bool sampling;
    std::optional<std::uint32_t> max_level;
    // An empty period means no rate-limit stage is expected.
    std::optional<nanoseconds> period;  // of the rate limit, when there is one
  } cases[] = {
      {"defaults", {}, false, {}, {}},
      {"rate 1 ignores max level", {1.0, "info", none, 60.0}, false, {}, {}},
      {"rate only", {0.5, {}, none, 60.0}, true, {}, {}},
      {"max level by name", {0.5, "WARNING", none, 60.0}, true, 30, {}},
      {"unknown max level counts as 20", {0.0, "notice", none, 60.0}, true, 20, {}},
      {"rate limit only", {1.0, {}, 3, 2.5}, false, {}, 2500ms},
      {"both", {0.25, "debug", 3, 2.5}, true, 10, 2500ms},
      {"tiny period is zero", {1.0, {}, 1, 1e-12}, false, {}, 0ns},
  };
  // A sampling stage appears only when the rate is below 1, and its level then comes from the
  // name: "WARNING" gives 30, "debug" gives 10, and an unknown name gives 20. A rate-limit stage
  // appears only when a max is given; 2.5 s becomes 2500 ms, and 1e-12 s is accepted because it is
  // positive, then rounds to 0 ns.
  for (const auto& c : cases) {
    filter_stages s = stages_of(c.settings);
    EXPECT_EQ(s.sampling.has_value(), c.sampling) << c.name;
    if (s.sampling) {
      EXPECT_EQ(s.sampling->rate, c.settings.sample_rate) << c.name;
      EXPECT_EQ(s.sampling->max_level, c.max_level) << c.name;
    }
    // ASSERT rather than EXPECT, because the branch below dereferences c.period and
    // rate_limit_max, which are engaged only when a rate limit is expected.
    ASSERT_EQ(s.rate_limit.has_value(), c.period.has_value()) << c.name;
    if (s.rate_limit) {
      EXPECT_EQ(s.rate_limit->max, *c.settings.rate_limit_max) << c.name;
      EXPECT_EQ(s.rate_limit->period, *c.period) << c.name;
    }
  }
}

// Reference values: CPython's str/bytes hash is SipHash-1-3, with a zero key under PYTHONHASHSEED=0.
TEST(SipHash13, MatchesTheReference) {
  std::string bytes64;  // 0, 1, ..., 63
  for (int i = 0; i < 64; ++i) bytes64.push_back(static_cast<char>(i));
  const std::string bytes15 = bytes64.substr(0, 15);
  const struct {
    std::string data;
    std::uint64_t hash;
  } cases[] = {
      {"a", 0x407448d2b89b1813u},     {"abc", 0xc03bc3a0042630f2u},   {"abcdefgh", 0x3f7b849c0b8e35eau},
      {bytes15, 0xf30eb725bb91c9eau}, {bytes64, 0x75e05fd5bbc870c6u},
  };
  // The lengths 1, 3, 8, 15 and 64 cover a partial word, an exact 8-byte word, a full word plus a
  // 7-byte tail, and eight full words with an empty tail.
  for (const auto& c : cases) EXPECT_EQ(siphash13(0, 0, c.data), c.hash) << c.data.size() << " bytes";
  // The first key word must change the output.
  EXPECT_NE(siphash13(1, 0, "abc"), siphash13(0, 0, "abc"));
}

// ---- sampling ---------------------------------------------------------------------------------

TEST(Sampling, LevelsAboveTheMaximumAlwaysPass) {
  // A rate of 0 drops every level at or below max_level 20, while any level above it skips
  // sampling.
  const sampling_stage drop_all{0.0, 20};
  const struct {
    std::uint32_t level;
    bool kept;
  } cases[] = {{0, false}, {10, false}, {20, false}, {21, true}, {30, true}, {4294967295u, true}};
  for (const auto& c : cases) EXPECT_EQ(sampling_keeps(drop_all, c.level), c.kept) << c.level;
  // With no max level, even the highest level is subject to sampling, so a rate of 0 drops it.
  EXPECT_FALSE(sampling_keeps(sampling_stage{0.0, {}}, 4294967295u));
}

TEST(Sampling, DrawsAreUniformInUnitInterval) {
  // 200000 draws: the mean's standard deviation is sqrt(1/12/n) ~ 0.00065; 6 of them bound it, and
  // each tenth's count (sd ~ 134) stays within 6 sd of 20000. A correct generator fails ~1e-8.
  constexpr int n = 200000;
  double sum = 0;
  int buckets[10] = {};
  for (int i = 0; i < n; ++i) {
    const double u = sampling_draw();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    sum += u;
    // The asserts above keep u below 1, so u * 10 indexes buckets 0 to 9.
    ++buckets[static_cast<int>(u * 10)];
  }
  EXPECT_NEAR(sum / n, 0.5, 6 * std::sqrt(1.0 / 12 / n));
  for (int b = 0; b < 10; ++b) EXPECT_NEAR(buckets[b], n / 10, 6 * std::sqrt(n * 0.1 * 0.9)) << "tenth " << b;
}

// Four threads each fill 64 draws. Any two identical sequences fail, which would show concurrent
// threads producing the same stream.
TEST(Sampling, ThreadsDrawDifferentSequences) {
  constexpr int n = 64;
  std::vector<std::vector<double>> seqs(4, std::vector<double>(n));
  std::vector<std::thread> threads;
  for (auto& seq : seqs)
    threads.emplace_back([&seq] {
      for (double& u : seq) u = sampling_draw();
    });
  for (auto& t : threads) t.join();
  for (std::size_t a = 0; a < seqs.size(); ++a)
    for (std::size_t b = a + 1; b < seqs.size(); ++b) EXPECT_NE(seqs[a], seqs[b]) << a << " vs " << b;
}

// ---- rate limiting ----------------------------------------------------------------------------

TEST(RateLimiter, SlidingWindowPerKey) {
  manual_clock clock;
  clock.set(1000s);
  // Allows 2 admissions per key within any 60 s window.
  rate_limiter limiter({2, 60s}, clock.source());
  EXPECT_TRUE(*limiter.admit("k"));
  EXPECT_TRUE(*limiter.admit("k"));
  // At 1000 s the key already has its 2 admissions, so this third one is refused.
  EXPECT_FALSE(*limiter.admit("k"));
  EXPECT_TRUE(*limiter.admit("other"));  // keys are independent
  clock.advance(60s - 1ns);
  // At 1060 s minus 1 ns the 1000 s instants are still inside the window.
  EXPECT_FALSE(*limiter.admit("k"));
  clock.advance(1ns);  // the first instants are exactly one period old: expired
  EXPECT_TRUE(*limiter.admit("k"));
  EXPECT_TRUE(*limiter.admit("k"));
  EXPECT_FALSE(*limiter.admit("k"));
}

TEST(RateLimiter, RefusedCallsDoNotExtendTheWindow) {
  manual_clock clock;
  clock.set(100s);
  rate_limiter limiter({1, 1s}, clock.source());
  // Max 1 per second, with a call every 600 ms. Admitted at 100.0, refused at 100.6, admitted at
  // 101.2. The refusal at 100.6 was not recorded, or it would still block the call at 101.2.
  const bool expected[] = {true, false, true, false, true, false};
  for (bool e : expected) {
    EXPECT_EQ(*limiter.admit("k"), e);
    clock.advance(600ms);
  }
}

TEST(RateLimiter, NothingExpiresBeforeTheClockHasRunOnePeriod) {
  manual_clock clock;  // at the epoch: no cutoff exists yet
  rate_limiter limiter({1, 10s}, clock.source());
  // The admission is recorded at instant 0. At 9 s there is no cutoff yet, so it still counts.
  EXPECT_TRUE(*limiter.admit("k"));
  clock.set(9s);
  EXPECT_FALSE(*limiter.admit("k"));
  clock.set(10s);  // cutoff 0: the instant at 0 expires
  EXPECT_TRUE(*limiter.admit("k"));
}

TEST(RateLimiter, ZeroPeriodAdmitsEverything) {
  manual_clock clock;
  clock.set(5s);
  rate_limiter limiter({1, 0ns}, clock.source());
  // With a zero period the cutoff equals now, so each stored instant has already expired by the
  // next call.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*limiter.admit("k")) << i;
}

TEST(RateLimiter, EvictsTheLeastRecentlySeenAtCapacity) {
  manual_clock clock;
  clock.set(1000s);
  rate_limiter limiter({1, 60s}, clock.source());
  // Fills every slot with a distinct key, 1 ms apart, so the keys are ordered by recency and none
  // expires within 60 s.
  for (std::size_t i = 0; i < rate_limiter::key_capacity; ++i) {
    ASSERT_TRUE(*limiter.admit("k" + std::to_string(i)));
    clock.advance(1ms);
  }
  // A refused call counts as seen: k0 becomes the most recent key.
  EXPECT_FALSE(*limiter.admit("k0"));
  EXPECT_EQ(limiter.key_count(), rate_limiter::key_capacity);
  // Inserting a key at capacity evicts down to eviction_target and then adds "new". That evicts
  // 819 keys, and after k0's refresh the oldest are k1 through k819.
  EXPECT_TRUE(*limiter.admit("new"));
  EXPECT_EQ(limiter.key_count(), rate_limiter::eviction_target + 1);  // 7374
  // Survivors are still refused; the 819 oldest (k1 ... k819) were forgotten and are admitted.
  EXPECT_FALSE(*limiter.admit("k0"));
  EXPECT_FALSE(*limiter.admit("new"));
  EXPECT_FALSE(*limiter.admit("k820"));
  EXPECT_FALSE(*limiter.admit("k8191"));
  // These admissions re-create keys that were evicted, since a forgotten key starts with an empty
  // window.
  EXPECT_TRUE(*limiter.admit("k819"));
  EXPECT_TRUE(*limiter.admit("k1"));
}

TEST(RateLimiter, CapacityPrunesExpiredKeysBeforeEvicting) {
  manual_clock clock;
  clock.set(1000s);
  rate_limiter limiter({1, 10s}, clock.source());
  // All keys are admitted at the same instant, 1000 s.
  for (std::size_t i = 0; i < rate_limiter::key_capacity; ++i) ASSERT_TRUE(*limiter.admit("k" + std::to_string(i)));
  clock.advance(5s);
  EXPECT_FALSE(*limiter.admit("k0"));  // nothing has expired: full
  clock.advance(5s);
  // At 1010 s every key is exactly one period old, so the pruning at capacity removes them all and
  // nothing needs evicting.
  EXPECT_TRUE(*limiter.admit("new"));
  EXPECT_EQ(limiter.key_count(), 1u);
}

TEST(RateLimiter, PrunesExpiredKeysEveryThousandAdmissions) {
  manual_clock clock;
  clock.set(1000s);
  rate_limiter limiter({5, 10s}, clock.source());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(*limiter.admit("old" + std::to_string(i)));
  clock.advance(10s);
  // 10 old keys plus 989 new ones make 999 admissions in total. The 10 old keys expired at 1010 s
  // but are still stored.
  for (int i = 0; i < 989; ++i) ASSERT_TRUE(*limiter.admit("new" + std::to_string(i)));
  EXPECT_EQ(limiter.key_count(), 999u);  // 999 admissions: no prune yet
  ASSERT_TRUE(*limiter.admit("new989"));
  EXPECT_EQ(limiter.key_count(), 990u);  // the 1000th pruned the expired keys
}

// Each batch is exactly one prune interval, so every batch ends with a prune at its own instant.
TEST(RateLimiter, PeriodicPrunesTrackTheOldestInstant) {
  manual_clock clock;
  // The clock starts at 0 but is set before each batch, so all instants in a batch are equal.
  rate_limiter limiter({1, 10s}, clock.source());
  const struct {
    const char* batch;
    std::chrono::seconds at;
    std::size_t keys_after;
  } steps[] = {
      {"a", 1000s, 1000},                      // cutoff 990: nothing to expire
      {"b", 1005s, 2000}, {"c", 1010s, 2000},  // cutoff 1000: batch a expires
      {"d", 1015s, 2000},                      // cutoff 1005: batch b expires
      {"e", 2000s, 1000},                      // everything before expires, batch e stays
      {"f", 2009s, 2000},
  };
  for (const auto& s : steps) {
    clock.set(s.at);
    for (std::uint64_t i = 0; i < rate_limiter::prune_interval; ++i)
      ASSERT_TRUE(*limiter.admit(s.batch + std::to_string(i))) << s.batch << i;
    EXPECT_EQ(limiter.key_count(), s.keys_after) << "after batch " << s.batch;
  }
}

TEST(RateLimiter, LargeMaximumGrowsItsWindow) {
  manual_clock clock;
  clock.set(1000s);
  // With a maximum of 2^64 - 1 every call must be admitted. 10 s / 5 ms = 2000 instants fill the
  // window before the oldest begin expiring, and the remaining 3000 calls add and expire instants
  // together.
  rate_limiter limiter({std::numeric_limits<std::uint64_t>::max(), 10s}, clock.source());
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(*limiter.admit("k")) << i;
    clock.advance(5ms);  // after 10 s, instants expire from the front while the ring wraps
  }
}

// In any window of length `period`, no key is admitted more than `max` times, however the calls
// of several threads interleave. Each clock read advances time by one tick, and every thread
// remembers the instant of its last decision (the clock is read on the calling thread).
TEST(RateLimiter, ConcurrentCallersNeverExceedTheLimit) {
  constexpr std::uint64_t max = 3;
  constexpr std::int64_t period = 500;  // ticks
  constexpr int threads = 4, calls = 20000, keys = 5;
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  static thread_local std::int64_t last_read;
  rate_limiter limiter({max, nanoseconds{period}}, [ticks] {
    // fetch_add gives every clock read a distinct tick, so admissions of one key are strictly
    // ordered across threads.
    last_read = ticks->fetch_add(1);
    return nanoseconds{last_read};
  });

  std::vector<std::vector<std::pair<int, std::int64_t>>> admitted(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        // Spreads each thread's calls over the 5 keys in a different order.
        const int key = (i * 7 + t) % keys;
        auto r = limiter.admit("key" + std::to_string(key));
        ASSERT_TRUE(r.has_value());
        if (*r) admitted[t].emplace_back(key, last_read);
      }
    });
  for (auto& th : pool) th.join();

  std::map<int, std::vector<std::int64_t>> per_key;
  for (const auto& list : admitted)
    for (auto [key, at] : list) per_key[key].push_back(at);
  ASSERT_EQ(per_key.size(), std::size_t{keys});
  for (auto& [key, at] : per_key) {
    std::sort(at.begin(), at.end());
    // Calls span threads * calls ticks, so a key can be admitted about max per period.
    EXPECT_GT(at.size(), max * 10) << "key" << key;
    // Among sorted admissions, any max + 1 consecutive ones must span at least one period. With
    // max 3, at[i + 3] - at[i] must be at least 500.
    for (std::size_t i = 0; i + max < at.size(); ++i)
      ASSERT_GE(at[i + max] - at[i], period) << "key" << key << " admissions " << i << ".." << i + max;
  }
}

// ---- the filter -------------------------------------------------------------------------------

TEST(NativeFilter, NoStagesKeepsEverything) {
  // Default settings produce neither stage, so every level passes and both counters stay 0.
  native_filter filter(stages_of({}));
  EXPECT_TRUE(filter.is_empty());
  for (std::uint32_t level : {0u, 20u, 4294967295u}) EXPECT_TRUE(*filter.allow("k", level));
  EXPECT_EQ(filter.stats().sampled, 0u);
  EXPECT_EQ(filter.stats().rate_limited, 0u);
}

TEST(NativeFilter, CountsDropsByStage) {
  manual_clock clock;
  clock.set(1000s);
  // Rate 0 with 2 per 60 s: level 20 is sampled out, 30 and 40 take k's two slots, 50 is
  // rate-limited, and j has its own window.
  native_filter filter(stages_of({0.0, "info", 2, 60.0}), clock.source());
  EXPECT_FALSE(filter.is_empty());
  // Sampled-out records never take a rate-limit slot.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(*filter.allow("k", 20));
  EXPECT_TRUE(*filter.allow("k", 30));
  EXPECT_TRUE(*filter.allow("k", 40));
  EXPECT_FALSE(*filter.allow("k", 50));
  EXPECT_TRUE(*filter.allow("j", 30));
  const filter_stats s = filter.stats();
  EXPECT_EQ(s.sampled, 5u);
  EXPECT_EQ(s.rate_limited, 1u);
}

TEST(NativeFilter, RateLimitUsesTheInjectedClock) {
  manual_clock clock;
  clock.set(1000s);
  native_filter filter(stages_of({1.0, {}, 1, 60.0}), clock.source());
  EXPECT_TRUE(*filter.allow("k", 20));
  EXPECT_FALSE(*filter.allow("k", 20));
  // Exactly one period later the first instant expires, so k is admitted again.
  clock.advance(60s);
  EXPECT_TRUE(*filter.allow("k", 20));
  EXPECT_EQ(filter.stats().rate_limited, 1u);
}

TEST(NativeFilter, ConcurrentCallsCountEveryDrop) {
  // Rate 0.5 and 1 admission per key per hour, on the default clock. 16 keys should each be
  // admitted once in a run far shorter than an hour.
  native_filter filter(stages_of({0.5, {}, 1, 3600.0}));
  constexpr int threads = 4, calls = 5000;
  std::atomic<std::uint64_t> kept{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < calls; ++i)
        if (*filter.allow("key" + std::to_string(i % 16), 20)) kept.fetch_add(1);
    });
  for (auto& th : pool) th.join();
  const filter_stats s = filter.stats();
  EXPECT_EQ(kept.load(), 16u);  // one per key within the hour
  // Each call must be counted exactly once, as sampled, rate-limited or kept.
  EXPECT_EQ(s.sampled + s.rate_limited + kept.load(), std::uint64_t{threads} * calls);
  // With 20000 calls at rate 0.5, having no sampled drop at all would point to broken sampling.
  EXPECT_GT(s.sampled, 0u);
}

}  // namespace
}  // namespace qf
