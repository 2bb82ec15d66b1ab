// What a forked child does with state it inherited from threads that did not survive the fork.
#pragma once

#include <unistd.h>

#include <type_traits>
#include <utility>

namespace qf {

// The process an object was made in. Whatever owns threads or locks keeps one and asks it before
// touching them: in any other process (a forked child) those threads are gone and their locks may
// be held for good.
class birth_process {
 public:
  birth_process() noexcept : pid_(::getpid()) {}
  bool forked_since() const noexcept { return ::getpid() != pid_; }

 private:
  pid_t pid_;
};

// Gives up `value` without running its destructor, leaving a moved-from husk that is safe to
// destroy. A lock held by a vanished thread stays held, a condition variable may still list its
// waiters, a std::thread names a thread that is not ours: destroying any of them can block
// forever or abort. The value moves to storage that is never freed.
template <class T>
void leak_after_fork(T& value) noexcept {
  static_cast<void>(new std::remove_cv_t<T>(std::move(value)));
}

}  // namespace qf
