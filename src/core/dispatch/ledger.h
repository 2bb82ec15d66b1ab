// The runtime sinks' reservations and deferred finalizers: how many undelivered records captured
// each runtime sink, and the finalizers of removed sinks that wait for those records.
//
// Its rule: a removed sink's finalizer runs only once no record that captured it is undelivered.
// A record reserves the runtime sinks it captured before it is queued and releases them when it is
// done with them; `defer` keeps a finalizer only while its token is reserved, and `release` hands
// it over as due with the token's last reservation. Configured sinks are never reserved.
//
// Ownership: owns the counts and the kept finalizers. What it hands back (a replaced finalizer, the
// due ones, those `take_deferred` drops) may be a callable's last copy: the caller drops or runs
// it only after letting its lock go, as that may run host code.
//
// Threads: not synchronized; the registry lock guards it.
//
// Failures: `reserve` and `defer` may throw std::bad_alloc, keeping what they did before it;
// `release` never throws: a due finalizer it cannot hand over stays deferred rather than lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::dispatch {

template <class Callable>
class ledger {
 public:
  using finalizer_map = std::map<std::int64_t, Callable>;

  // One more undelivered record holds runtime sink `token`.
  void reserve(std::int64_t token) { ++reservations_[token]; }
  // Undoes a `reserve` whose record was never queued. No finalizer becomes due: the sink is still
  // registered.
  void unreserve(std::int64_t token) noexcept;
  // A record that held `token` is done with it. With the token's last reservation (or none), its
  // deferred finalizer, if any, is appended to `*due`.
  void release(std::int64_t token, std::vector<Callable>* due) noexcept;
  // While records hold `token`, keeps `f` to run once the last of them is released, and returns
  // the finalizer it replaces (value-initialized when none was kept), to be dropped uncalled.
  // nullopt when no record holds `token`: `f` is left as it was, for the caller to run.
  std::optional<Callable> defer(std::int64_t token, Callable&& f);

  // Undelivered records holding `token`.
  std::uint64_t reservations(std::int64_t token) const noexcept;
  const finalizer_map& deferred() const noexcept { return deferred_; }
  // Takes every deferred finalizer out, uncalled; the reservations stay.
  finalizer_map take_deferred() noexcept { return std::exchange(deferred_, {}); }

 private:
  std::unordered_map<std::int64_t, std::uint64_t> reservations_;  // runtime token -> undelivered records
  finalizer_map deferred_;                                        // runtime token -> finalizer
};

template <class Callable>
void ledger<Callable>::unreserve(std::int64_t token) noexcept {
  if (auto it = reservations_.find(token); it != reservations_.end() && --it->second == 0) reservations_.erase(it);
}

template <class Callable>
void ledger<Callable>::release(std::int64_t token, std::vector<Callable>* due) noexcept {
  auto it = reservations_.find(token);
  if (it != reservations_.end() && it->second > 1) {
    --it->second;
    return;
  }
  if (it != reservations_.end()) reservations_.erase(it);
  auto f = deferred_.find(token);
  if (f == deferred_.end()) return;
  try {
    due->push_back(std::move(f->second));
  } catch (...) {
    return;  // out of memory: the finalizer stays deferred rather than lost
  }
  deferred_.erase(f);
}

template <class Callable>
std::optional<Callable> ledger<Callable>::defer(std::int64_t token, Callable&& f) {
  auto it = reservations_.find(token);
  if (it == reservations_.end() || it->second == 0) return std::nullopt;
  Callable& slot = deferred_[token];
  return std::exchange(slot, std::move(f));
}

template <class Callable>
std::uint64_t ledger<Callable>::reservations(std::int64_t token) const noexcept {
  auto it = reservations_.find(token);
  return it == reservations_.end() ? 0 : it->second;
}

}  // namespace qf::dispatch
