// The concrete destinations behind `sink`: memory (plain, and failing after a set number of writes,
// for failure accounting), standard output, nothing, a size-rotated file that several writers in
// several processes can share, and a composite feeding several children.
//
// Every sink runs on its writer's worker thread only and needs no locking of its own beyond the
// message store. Nothing is buffered in user space: a line is visible in its destination as soon as
// `write` returns, so `flush` has nothing to do. Failures come back as error texts, which the worker
// only counts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/wait.h"
#include "core/writer/sink.h"

namespace qf {

class memory_sink final : public sink {
 public:
  explicit memory_sink(std::shared_ptr<message_store> store) : store_(std::move(store)) {}
  using sink::write;
  result<void> write(std::string& line) override;
  result<void> flush() override { return {}; }

 private:
  std::shared_ptr<message_store> store_;
};

// Keeps the first `fail_after` lines, then fails every write with "test sink write failed".
class failing_memory_sink final : public sink {
 public:
  failing_memory_sink(std::shared_ptr<message_store> store, std::uint64_t fail_after)
      : store_(std::move(store)), fail_after_(fail_after) {}
  using sink::write;
  result<void> write(std::string& line) override;
  result<void> flush() override { return {}; }

 private:
  std::shared_ptr<message_store> store_;
  std::uint64_t fail_after_;
  std::uint64_t count_ = 0;
};

// Writes every byte of each line to a descriptor: standard output, or another one in tests.
class stdout_sink final : public sink {
 public:
  explicit stdout_sink(int fd = 1) : fd_(fd) {}
  using sink::write;
  result<void> write(std::string& line) override;
  result<void> flush() override { return {}; }

 private:
  int fd_;
};

class null_sink final : public sink {
 public:
  using sink::write;
  result<void> write(std::string&) override { return {}; }
  result<void> flush() override { return {}; }
};

// A log file rotated by size into numbered backups (NAME.1 newest … NAME.backup_count), shared
// safely by writers in any number of processes: each line's identity check, rotation and write run
// under an exclusive flock on NAME.lock, and the size is taken from the file rather than counted,
// so every writer enforces the same `max_bytes`. A file deleted or rotated away behind the sink's
// back is noticed at the next line and recreated (bits 0o600); before reopening it, the sink moves
// to the lock file now at NAME.lock if its own is gone (a recreated directory). Rotation finds the
// backups with one directory listing, so its cost follows the files present, not backup_count.
// Every line starts on a line of its own: when the file does not end with a newline where this sink
// appends (its own write cut short, or a fragment left by a writer killed mid-line, found by
// reading the last byte whenever the size is not the one this sink left), a "\n" goes first.
class rotating_file_sink final : public sink {
 public:
  // Creates missing parent directories and the lock file, then opens the log file. Fails with the
  // system's description of the failed call, or "cannot make an empty path absolute". Rotation is
  // off when `max_bytes` or `backup_count` is 0. With a `poll`, the wait for the lock file (another
  // process may hold it) can be ended by the poll's host: errc::interrupted, nothing left open.
  static result<std::unique_ptr<rotating_file_sink>> open(std::string_view file_path, std::uint64_t max_bytes,
                                                          std::uint64_t backup_count, wait_poll* poll = nullptr);
  ~rotating_file_sink() override;

  using sink::write;
  result<void> write(std::string& line) override;
  result<void> flush() override { return {}; }
  void share_descriptors(const std::shared_ptr<descriptor_board>& board) override;

  const std::string& path() const noexcept { return path_; }

 private:
  rotating_file_sink(std::string path, std::uint64_t max_bytes, std::uint64_t backup_count, int lock_fd);

  result<void> write_locked(std::string_view line);
  result<void> ensure_current_file();
  result<void> ensure_current_lock();
  result<void> reopen();
  void take_size(std::uint64_t size) noexcept;
  result<void> rotate();
  std::vector<std::uint64_t> backups_present() const;  // highest first
  std::string backup_name(std::uint64_t k) const;
  std::string lock_name() const { return path_ + ".lock"; }
  void close_file() noexcept;
  // Every descriptor change goes through these, so the board follows.
  void adopt(int fd) noexcept;
  void release(int fd) noexcept;

  std::string path_;
  std::uint64_t max_bytes_;
  std::uint64_t backup_count_;
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t lock_device_ = 0;
  std::uint64_t lock_inode_ = 0;
  bool identity_known_ = false;
  bool need_newline_ = false;
  int lock_fd_;
  int file_fd_ = -1;
  std::shared_ptr<descriptor_board> board_;
};

// Gives each child its own copy of every line, in order. Succeeds when any child succeeded; every
// child failure is counted once through take_error_count.
class multi_sink final : public sink {
 public:
  explicit multi_sink(std::vector<std::unique_ptr<sink>> children) : children_(std::move(children)) {}
  using sink::write;
  result<void> write(std::string& line) override;
  result<void> flush() override;
  std::uint64_t take_error_count() override;
  void share_descriptors(const std::shared_ptr<descriptor_board>& board) override;

 private:
  std::vector<std::unique_ptr<sink>> children_;
  std::uint64_t error_total_ = 0;
};

}  // namespace qf
