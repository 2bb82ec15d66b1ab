/*
 * Forks a child that exits with a callable's return value, and reaps it by polling waitpid every 5
 * ms until a deadline, after which the child is killed and reaped.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace qf::test {

pid_t fork_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the atexit handlers and static destructors the child inherited.
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_child(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child killed by a signal also yields -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qf::test
