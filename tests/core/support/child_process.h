// Forked children for tests that cross a fork: run a body in a child, wait for it with a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace qf::test {

// Runs `body` in a forked child, which exits with the body's status; the parent gets the pid.
pid_t fork_child(const std::function<int()>& body);

// Waits up to `limit` for the child; kills it when it overstays. Returns its exit status, or -1.
int wait_child(pid_t pid, std::chrono::seconds limit);

}  // namespace qf::test
