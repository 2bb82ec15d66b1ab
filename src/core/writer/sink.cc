/*
 * Implements the message store, whose append and snapshot serialize on one mutex, and the
 * descriptor board, whose slots hold -1 when free and change only by atomic compare-exchange or
 * exchange.
 */
#include "core/writer/sink.h"

#include "core/os.h"

namespace qf {

void message_store::append(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> message_store::snapshot() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void descriptor_board::publish(int fd) noexcept {
  for (auto& slot : slots_) {
    int empty = -1;
    if (slot.compare_exchange_strong(empty, fd, std::memory_order_seq_cst)) return;
  }
}

void descriptor_board::withdraw(int fd) noexcept {
  for (auto& slot : slots_) {
    int expected = fd;
    // Withdrawing a descriptor that was never published matches no slot and changes nothing.
    if (slot.compare_exchange_strong(expected, -1, std::memory_order_seq_cst)) return;
  }
}

void descriptor_board::close_all() noexcept {
  for (auto& slot : slots_)
    if (const int fd = slot.exchange(-1, std::memory_order_seq_cst); fd >= 0) os::close_fd(fd);
}

}  // namespace qf
