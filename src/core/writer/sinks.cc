#include "core/writer/sinks.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>

#include "core/os.h"

namespace qf {

result<void> memory_sink::write(std::string& line) {
  store_->append(std::move(line));
  return {};
}

result<void> failing_memory_sink::write(std::string& line) {
  if (count_++ >= fail_after_) return fail(errc::invalid_value, "test sink write failed");
  store_->append(std::move(line));
  return {};
}

result<void> stdout_sink::write(std::string& line) { return os::write_all(fd_, line).status; }

// ---- rotating file -----------------------------------------------------------------------------

rotating_file_sink::rotating_file_sink(std::string path, std::uint64_t max_bytes, std::uint64_t backup_count,
                                       int lock_fd)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), lock_fd_(lock_fd) {}

rotating_file_sink::~rotating_file_sink() {
  close_file();
  release(lock_fd_);
}

void rotating_file_sink::share_descriptors(const std::shared_ptr<descriptor_board>& board) {
  board_ = board;
  adopt(lock_fd_);
  if (file_fd_ >= 0) adopt(file_fd_);
}

void rotating_file_sink::adopt(int fd) noexcept {
  if (board_) board_->publish(fd);
}

void rotating_file_sink::release(int fd) noexcept {
  if (fd < 0) return;
  if (board_) board_->withdraw(fd);
  os::close_fd(fd);
}

result<std::unique_ptr<rotating_file_sink>> rotating_file_sink::open(std::string_view file_path,
                                                                     std::uint64_t max_bytes,
                                                                     std::uint64_t backup_count, wait_poll* poll) {
  auto path = os::absolute_path(file_path);
  if (!path) return std::unexpected(path.error());
  if (std::size_t slash = path->rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = os::make_dirs(std::string_view(*path).substr(0, slash)); !made)
      return std::unexpected(made.error());
  }
  auto lock_fd = os::open_read_write(*path + ".lock");
  if (!lock_fd) return std::unexpected(lock_fd.error());
  // From here the sink owns the lock descriptor (and later the file), so every failure closes them.
  std::unique_ptr<rotating_file_sink> sink(new rotating_file_sink(*path, max_bytes, backup_count, *lock_fd));
  auto lock_id = os::stat_fd(sink->lock_fd_);
  if (!lock_id) return std::unexpected(lock_id.error());
  sink->lock_device_ = lock_id->device;
  sink->lock_inode_ = lock_id->inode;

  if (auto locked = os::lock_exclusive(sink->lock_fd_, poll); !locked) return std::unexpected(locked.error());
  auto file_fd = os::open_append(sink->path_);
  auto unlocked = os::unlock(sink->lock_fd_);
  if (!file_fd) return std::unexpected(file_fd.error());
  sink->file_fd_ = *file_fd;
  if (!unlocked) return std::unexpected(unlocked.error());

  auto id = os::stat_fd(sink->file_fd_);
  if (!id) return std::unexpected(id.error());
  sink->identity_known_ = true;
  sink->device_ = id->device;
  sink->inode_ = id->inode;
  sink->take_size(id->size);
  return sink;
}

void rotating_file_sink::close_file() noexcept {
  release(file_fd_);
  file_fd_ = -1;
}

std::string rotating_file_sink::backup_name(std::uint64_t k) const { return path_ + "." + std::to_string(k); }

// The flock only excludes writers that lock the same file. A log directory deleted and recreated
// leaves this sink with the old lock file while a process started since locks a new NAME.lock, so
// before opening a log file the sink moves to the lock file now at NAME.lock and takes it. Called
// with the current lock held; the old one is let go first, so no writer ever holds two.
result<void> rotating_file_sink::ensure_current_lock() {
  const std::string name = lock_name();
  // Bounded: a lock file replaced again between our open and our flock is taken as it is then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto now = os::stat_path(name);
    if (now && now->device == lock_device_ && now->inode == lock_inode_) return {};
    auto fd = os::open_read_write(name);
    if (!fd) return std::unexpected(fd.error());
    adopt(*fd);
    static_cast<void>(os::unlock(lock_fd_));  // closing releases it anyway
    release(lock_fd_);
    lock_fd_ = *fd;
    if (auto locked = os::lock_exclusive(lock_fd_); !locked) return locked;
    auto id = os::stat_fd(lock_fd_);
    if (!id) return std::unexpected(id.error());
    lock_device_ = id->device;
    lock_inode_ = id->inode;
  }
  return {};
}

// Whether the file ends inside a line is read from the file whenever its size is not the one this
// sink left: a writer killed in the middle of a line leaves a fragment, and the next line must not
// be glued onto it. Unreadable (opened for writing alone), the sink goes by its own last write.
void rotating_file_sink::take_size(std::uint64_t size) noexcept {
  if (size == size_) return;
  size_ = size;
  if (size == 0) {
    need_newline_ = false;
  } else if (std::optional<char> last = os::last_byte(file_fd_, size)) {
    need_newline_ = *last != '\n';
  }
}

result<void> rotating_file_sink::reopen() {
  need_newline_ = false;
  size_ = 0;
  if (auto lock = ensure_current_lock(); !lock) return lock;
  auto fd = os::open_append(path_);
  if (!fd) return std::unexpected(fd.error());
  adopt(*fd);
  file_fd_ = *fd;
  if (auto id = os::stat_fd(file_fd_)) {
    identity_known_ = true;
    device_ = id->device;
    inode_ = id->inode;
    take_size(id->size);
  } else {
    identity_known_ = false;  // size_ stays 0
  }
  return {};
}

// The active file must be the one now at `path_`: another writer may have rotated it away, or
// someone may have deleted or moved it.
result<void> rotating_file_sink::ensure_current_file() {
  if (file_fd_ >= 0 && identity_known_) {
    auto now = os::stat_path(path_);
    if (now && now->device == device_ && now->inode == inode_) {
      take_size(now->size);  // includes what other writers appended
      return {};
    }
    close_file();
  } else if (file_fd_ >= 0) {
    if (max_bytes_ == 0 || backup_count_ == 0) return {};
    close_file();
  }
  return reopen();
}

namespace {

// k when `entry` is "NAME.k" exactly as backup_name spells it (decimal, no sign or leading zero)
// with 1 <= k <= backup_count.
std::optional<std::uint64_t> backup_number(std::string_view entry, std::string_view name, std::uint64_t backup_count) {
  if (entry.size() <= name.size() + 1 || !entry.starts_with(name) || entry[name.size()] != '.') return std::nullopt;
  std::string_view digits = entry.substr(name.size() + 1);
  if (digits.front() < '1' || digits.front() > '9') return std::nullopt;
  std::uint64_t k = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (ec != std::errc{} || end != digits.data() + digits.size() || k > backup_count) return std::nullopt;
  return k;
}

}  // namespace

// One listing instead of a stat per slot: backup_count may be huge (a typo, a hostile setting), and
// rotation runs under the lock every writer waits for. Each name found is confirmed by stat, as the
// slot-by-slot walk would see it (a dangling link is no backup). A directory that may be searched
// but not listed is walked slot by slot.
std::vector<std::uint64_t> rotating_file_sink::backups_present() const {
  std::vector<std::uint64_t> found;
  const std::size_t slash = path_.rfind('/');
  const std::string_view name = std::string_view(path_).substr(slash + 1);
  if (auto entries = os::list_dir(slash == 0 ? "/" : path_.substr(0, slash))) {
    for (const std::string& entry : *entries) {
      auto k = backup_number(entry, name, backup_count_);
      if (k && os::exists(backup_name(*k))) found.push_back(*k);
    }
    std::sort(found.begin(), found.end(), std::greater<>());
  } else {
    for (std::uint64_t k = backup_count_; k >= 1; --k) {
      if (os::exists(backup_name(k))) found.push_back(k);
    }
  }
  return found;
}

result<void> rotating_file_sink::rotate() {
  close_file();
  result<void> status;
  // Highest first, so every backup moves into a slot already emptied; the oldest slot is dropped.
  for (std::uint64_t k : backups_present()) {
    status = k == backup_count_ ? os::unlink_path(backup_name(k)) : os::rename_path(backup_name(k), backup_name(k + 1));
    if (!status) break;
  }
  if (status) status = os::rename_path(path_, backup_name(1));
  // Reopen whatever happened, so the next line has a file even after a failed rotation.
  auto reopened = reopen();
  if (!status) return status;
  return reopened;
}

result<void> rotating_file_sink::write_locked(std::string_view line) {
  if (auto current = ensure_current_file(); !current) return current;

  if (max_bytes_ > 0 && backup_count_ > 0 && size_ > 0) {
    std::uint64_t len = line.size();
    std::uint64_t after = size_ > std::numeric_limits<std::uint64_t>::max() - len
                              ? std::numeric_limits<std::uint64_t>::max()
                              : size_ + len;
    // An empty file is never rotated, so an oversized line still lands whole in a fresh file.
    if (after >= max_bytes_) {
      if (auto rotated = rotate(); !rotated) return rotated;
    }
  }

  if (file_fd_ < 0) return fail(errc::invalid_value, "rotating file sink has no active file");
  os::write_outcome out;
  if (need_newline_) {
    // One buffer, one write: the separator and the line must not be split by another process.
    std::string joined;
    joined.reserve(line.size() + 1);
    joined += '\n';
    joined += line;
    out = os::write_all(file_fd_, joined);
    if (out.written > 0) need_newline_ = joined[out.written - 1] != '\n';
  } else {
    out = os::write_all(file_fd_, line);
    if (out.written > 0) need_newline_ = line[out.written - 1] != '\n';
  }
  size_ += out.written;
  return out.status;
}

result<void> rotating_file_sink::write(std::string& line) {
  if (auto locked = os::lock_exclusive(lock_fd_); !locked) return locked;
  result<void> status = write_locked(line);
  auto unlocked = os::unlock(lock_fd_);
  if (!status) return status;  // the earlier failure wins
  return unlocked;
}

// ---- composite ---------------------------------------------------------------------------------

result<void> multi_sink::write(std::string& line) {
  if (children_.empty()) return fail(errc::invalid_value, "multi-sink has no children");
  bool any_ok = false;
  result<void> last_failure;
  for (std::size_t i = 0; i < children_.size(); ++i) {
    sink& child = *children_[i];
    // The last child can have the line itself; the others get copies.
    std::string copy;
    if (i + 1 != children_.size()) copy = line;
    result<void> r = child.write(i + 1 == children_.size() ? line : copy);
    error_total_ += std::max<std::uint64_t>(r ? 0 : 1, child.take_error_count());
    if (r) {
      any_ok = true;
    } else {
      last_failure = std::move(r);
    }
  }
  if (any_ok) return {};
  return last_failure;
}

result<void> multi_sink::flush() {
  result<void> last_failure;
  for (auto& child : children_) {
    result<void> r = child->flush();
    error_total_ += std::max<std::uint64_t>(r ? 0 : 1, child->take_error_count());
    if (!r) last_failure = std::move(r);
  }
  return last_failure;
}

std::uint64_t multi_sink::take_error_count() { return std::exchange(error_total_, 0); }

void multi_sink::share_descriptors(const std::shared_ptr<descriptor_board>& board) {
  for (auto& child : children_) child->share_descriptors(board);
}

}  // namespace qf
