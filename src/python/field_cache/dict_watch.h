// Which dicts are unchanged since a thread last looked: the dict watcher behind the field runs
// (field_runs.h), and the one rule that says a run is current.
//
// Why a run is never stale: a dict is watched (PyDict_Watch) before the epoch of its bucket is
// read, and the watcher bumps that epoch before every change to the dict and before its
// deallocation, on the changing thread. A run is made from entries read after that read, and
// served only while the bucket's epoch is still the one read. A dict changed since, dropped since,
// or a new dict made at the same address, finds the epoch moved on.
//
// Why the program's dicts do not pay for it: the watcher unwatches a dict right after its first
// bump, when every run made from it has just gone stale on every thread; a thread that meets it
// again watches it again, in the dict's critical section, before reading the epoch. So a dict is
// watched only from a record that saw it to its next change, and a logged dict that the program
// keeps changing costs the watcher once per record that logs it, not once per change. A thread that
// lets an unchanged dict go unwatches it too, unless another thread's slot holds a dict of its
// bucket, so a dict logged once costs nothing when it is dropped.
//
// Threads: every function may be called from any thread attached to the interpreter; the holders'
// counts, the epochs and the bucket locks are shared by all.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "python/binding.h"

namespace qf::py::dict_watch {

namespace detail {
// Changes (and deallocations) of watched dicts, counted per bucket of addresses: a change
// retires only the runs whose dicts share its bucket. Here for the inline check every record makes.
constexpr std::size_t buckets = 256;
extern std::array<std::atomic<std::uint64_t>, buckets> epochs;
extern std::atomic<int> watcher;  // the watcher's id, -1 while there is none
inline std::size_t bucket_of(const PyObject* dict) noexcept {
  return (reinterpret_cast<std::uintptr_t>(dict) * 0x9E3779B97F4A7C15ull) >> 56;
}
}  // namespace detail

// Registers the watcher (at the module's execution); without it nothing is watched.
void start() noexcept;
inline bool running() noexcept { return detail::watcher.load(std::memory_order_relaxed) >= 0; }

// A slot takes `dict`: counted among its bucket's holders before it is watched, so a slot of
// another thread letting a dict of that bucket go leaves it watched.
void hold(const PyObject* dict) noexcept;
// Watches `dict` and reads its bucket's epoch, in the dict's critical section where its events
// run: a change either comes before both (and its unwatching with it) or moves the epoch again.
// None when it cannot be watched.
std::optional<std::uint64_t> watch(PyObject* dict) noexcept;
// The rule: what a slot learned of `dict` (its run, a sighting, a refusal) holds while this is
// true of the epoch read when the dict was watched.
inline bool unchanged(const PyObject* dict, std::uint64_t epoch) noexcept {
  return epoch == detail::epochs[detail::bucket_of(dict)].load();
}
// The slot lets `dict` go. One that `watched` it, with `epoch` still current and no other slot
// holding a dict of its bucket, unwatches it (a dict of another interpreter stays watched until its
// next change or its deallocation). Without `watched`, only the count goes: so at a thread's exit.
void release(const PyObject* dict, std::uint64_t epoch, bool watched) noexcept;

}  // namespace qf::py::dict_watch
