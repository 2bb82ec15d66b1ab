/*
 * Implements the test sink, whose writes and flushes all go through the shared recording_state
 * under its mutex. A write first counts itself in waiting_in_write and notifies, so
 * wait_for_blocked_write can see the worker parked at a closed gate, and open_gate's notify_all
 * releases it. The delay is read under the lock but slept outside it, so the test can still take
 * the mutex meanwhile.
 */
#include "support/recording_sink.h"

#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The leak-check pause is real only under AddressSanitizer, detected through GCC's macro or
// Clang's __has_feature.
#define QF_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QF_TEST_LSAN 1
#endif
#endif
#ifdef QF_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace qf::test {

void recording_state::close_gate() {
  std::lock_guard lk(mu);
  gate_closed = true;
}

void recording_state::open_gate() {
  {
    std::lock_guard lk(mu);
    gate_closed = false;
  }
  // Notifying after the scope ends lets woken writers take the mutex at once.
  changed.notify_all();
}

bool recording_state::wait_for_blocked_write(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu);
  return changed.wait_for(lk, limit, [&] { return waiting_in_write > 0; });
}

std::vector<std::string> recording_state::snapshot() {
  std::lock_guard lk(mu);
  return lines;
}

result<void> recording_sink::write(std::string& line) {
  std::chrono::milliseconds delay;
  {
    std::unique_lock lk(state_->mu);
    ++state_->waiting_in_write;
    state_->changed.notify_all();
    state_->changed.wait(lk, [&] { return !state_->gate_closed; });
    --state_->waiting_in_write;
    delay = state_->delay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lk(state_->mu);
  ++state_->writes;
  // A failed write still counts in writes, but its line is not recorded.
  if (state_->fail_writes) return fail(errc::invalid_value, "recording sink told to fail");
  state_->lines.push_back(std::move(line));
  return {};
}

result<void> recording_sink::flush() {
  std::lock_guard lk(state_->mu);
  ++state_->flushes;
  return {};
}

#ifdef QF_TEST_LSAN
leak_check_pause::leak_check_pause() { __lsan_disable(); }
leak_check_pause::~leak_check_pause() { __lsan_enable(); }
#else
leak_check_pause::leak_check_pause() {}
leak_check_pause::~leak_check_pause() {}
#endif

}  // namespace qf::test
