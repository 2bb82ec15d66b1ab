// What a forked child does with state it inherited from threads that did not survive the fork.
#pragma once

#include <type_traits>
#include <utility>

namespace qf {

// Gives up `value` without running its destructor, leaving a moved-from husk that is safe to
// destroy. A lock held by a vanished thread stays held, a condition variable may still list its
// waiters, a std::thread names a thread that is not ours: destroying any of them can block
// forever or abort. The value moves to storage that is never freed.
template <class T>
void leak_after_fork(T& value) noexcept {
  static_cast<void>(new std::remove_cv_t<T>(std::move(value)));
}

}  // namespace qf
