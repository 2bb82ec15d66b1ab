// A callable sink's registration, and the immutable list of them a record is delivered to.
//
// Configured sinks carry tokens -1, -2, … by position; runtime sinks 1, 2, … in order of addition.
// A sink owns copies of its callables; copies share one callable (the Python layer: a reference).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qf::dispatch {

// One registration.
template <class Callable>
struct sink {
  Callable callback;
  std::int64_t token;
  std::int64_t min_level;   // a line reaches the sink only at this level or above
  Callable level_callback;  // called instead of callback, with (line, level), when present
};

// The sinks one record goes to, in delivery order: configured sinks, then runtime sinks by token.
// Immutable once built; shared by the records and the level cache.
template <class Callable>
using captured_sinks = std::shared_ptr<const std::vector<sink<Callable>>>;

}  // namespace qf::dispatch
