#include "core/writer/sinks.h"

#include <algorithm>
#include <limits>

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
  os::close_fd(lock_fd_);
}

result<std::unique_ptr<rotating_file_sink>> rotating_file_sink::open(std::string_view file_path,
                                                                     std::uint64_t max_bytes,
                                                                     std::uint64_t backup_count) {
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

  if (auto locked = os::lock_exclusive(sink->lock_fd_); !locked) return std::unexpected(locked.error());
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
  sink->size_ = id->size;
  return sink;
}

void rotating_file_sink::close_file() noexcept {
  os::close_fd(file_fd_);
  file_fd_ = -1;
}

std::string rotating_file_sink::backup_name(std::uint64_t k) const { return path_ + "." + std::to_string(k); }

result<void> rotating_file_sink::reopen() {
  need_newline_ = false;
  auto fd = os::open_append(path_);
  if (!fd) return std::unexpected(fd.error());
  file_fd_ = *fd;
  if (auto id = os::stat_fd(file_fd_)) {
    identity_known_ = true;
    device_ = id->device;
    inode_ = id->inode;
    size_ = id->size;
  } else {
    identity_known_ = false;
    size_ = 0;
  }
  return {};
}

// The active file must be the one now at `path_`: another writer may have rotated it away, or
// someone may have deleted or moved it.
result<void> rotating_file_sink::ensure_current_file() {
  if (file_fd_ >= 0 && identity_known_) {
    auto now = os::stat_path(path_);
    if (now && now->device == device_ && now->inode == inode_) {
      size_ = now->size;  // includes what other writers appended
      return {};
    }
    close_file();
  } else if (file_fd_ >= 0) {
    if (max_bytes_ == 0 || backup_count_ == 0) return {};
    close_file();
  }
  return reopen();
}

result<void> rotating_file_sink::rotate() {
  close_file();
  result<void> status;
  const std::string oldest = backup_name(backup_count_);
  if (os::exists(oldest)) status = os::unlink_path(oldest);
  for (std::uint64_t k = backup_count_ - 1; status && k >= 1; --k) {
    std::string from = backup_name(k);
    if (os::exists(from)) status = os::rename_path(from, backup_name(k + 1));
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

}  // namespace qf
