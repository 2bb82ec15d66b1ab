#include "core/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace qf::os {
namespace {

std::string describe(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::unexpected<error> system_error(const char* call, std::string_view path, int err) {
  std::string message(call);
  if (!path.empty()) {
    message += " '";
    message += path;
    message += "'";
  }
  message += ": ";
  message += describe(err);
  return fail(errc::invalid_value, std::move(message));
}

// The lowest descriptor the module's own files take (SQLite's rule): with 0, 1 or 2 closed, a file
// opened there would receive what the process writes to its standard streams.
constexpr int lowest_own_fd = 3;

// An open descriptor (3 or above, close-on-exec, blocking), or the failed call and its errno.
struct opened {
  int fd = -1;
  const char* call = nullptr;
  int err = 0;
};

opened open_fd(const std::string& path, int flags, mode_t mode) {
  int fd;
  // Non-blocking only for the open itself: a FIFO without a reader would hold it forever (and the
  // writer's constructor with it); this way it fails with ENXIO. Writes block as usual.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return {-1, "open", errno};
  if (fd < lowest_own_fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest_own_fd);
    const int err = errno;
    ::close(fd);
    if (moved < 0) return {-1, "fcntl", err};
    fd = moved;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return {-1, "fcntl", err};
  }
  return {fd};
}

result<int> open_with(const std::string& path, int flags, mode_t mode = 0600) {
  const opened o = open_fd(path, flags, mode);
  if (o.fd < 0) return system_error(o.call, path, o.err);
  return o.fd;
}

file_identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size)};
}

result<void> flock_retry(int fd, int op, const char* call) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return system_error(call, {}, errno);
  }
  return {};
}

// A lock another process holds for one line is free within microseconds, one held for a
// rotation within milliseconds: sleeps start short and grow to a bound that keeps the poll's
// looks on time.
result<void> flock_polled(int fd, wait_poll& poll) {
  std::chrono::microseconds nap{20};
  constexpr std::chrono::microseconds longest_nap{10000};
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return system_error("flock", {}, errno);
    if (!poll.keep_waiting()) return fail(errc::interrupted, "flock: interrupted");
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, longest_nap);
  }
}

}  // namespace

result<int> open_append(const std::string& path) {
  // Read access only where it changes nothing else: a FIFO opened for reading and writing would
  // never fail for want of a reader, and would be its own reader.
  struct stat st;
  const bool regular = ::stat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : errno == ENOENT;
  if (regular) {
    const opened o = open_fd(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (o.fd >= 0) return o.fd;
    if (o.err != EACCES && o.err != EPERM) return system_error(o.call, path, o.err);
  }
  return open_with(path, O_WRONLY | O_APPEND | O_CREAT);
}

result<int> open_read_write(const std::string& path) { return open_with(path, O_RDWR | O_CREAT); }

void close_fd(int fd) noexcept {
  // Not retried on EINTR: on Linux the descriptor is released either way.
  if (fd >= 0) ::close(fd);
}

void name_this_thread(std::string_view name) noexcept {
  // Linux refuses names longer than 15 bytes instead of truncating them.
  char kept[16] = {};
  name.copy(kept, std::min<std::size_t>(name.size(), 15));
  static_cast<void>(::pthread_setname_np(::pthread_self(), kept));
}

result<file_identity> stat_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return system_error("stat", path, errno);
  return identity_of(st);
}

result<file_identity> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return system_error("fstat", {}, errno);
  return identity_of(st);
}

bool exists(const std::string& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<char> last_byte(int fd, std::uint64_t size) noexcept {
  if (size == 0 || size > std::uint64_t(std::numeric_limits<off_t>::max())) return std::nullopt;
  char c;
  for (;;) {
    const ssize_t n = ::pread(fd, &c, 1, off_t(size - 1));
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

result<void> lock_exclusive(int fd, wait_poll* poll) {
  if (poll != nullptr) return flock_polled(fd, *poll);
  return flock_retry(fd, LOCK_EX, "flock");
}

result<void> unlock(int fd) { return flock_retry(fd, LOCK_UN, "flock unlock"); }

result<void> rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error("rename", from, errno);
  return {};
}

result<void> unlink_path(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return system_error("unlink", path, errno);
  return {};
}

result<std::vector<std::string>> list_dir(const std::string& dir) {
  auto fd = open_with(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd) return std::unexpected(fd.error());
  DIR* d = ::fdopendir(*fd);
  if (d == nullptr) {
    const int err = errno;
    close_fd(*fd);
    return system_error("opendir", dir, err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;  // the only way to tell the end from a failure
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return system_error("readdir", dir, err);
  return names;
}

result<void> make_dirs(std::string_view dir) {
  std::string prefix;
  prefix.reserve(dir.size());
  std::size_t i = 0;
  while (i < dir.size()) {
    std::size_t next = dir.find('/', i + 1);
    if (next == std::string_view::npos) next = dir.size();
    prefix.assign(dir.substr(0, next));
    i = next;
    if (prefix.empty() || prefix == "/" || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) continue;
    int err = errno;
    // Permission to create is not needed for a directory that is already there.
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return system_error("mkdir", prefix, err);
  }
  return {};
}

result<std::string> current_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return system_error("getcwd", {}, errno);
    buf.resize(buf.size() * 2);
  }
}

result<std::string> absolute_path(std::string_view path) {
  if (path.empty()) return fail(errc::invalid_value, "cannot make an empty path absolute");
  // The system would read the path only up to the NUL: refuse it rather than open another file.
  if (path.find('\0') != std::string_view::npos) return fail(errc::invalid_value, "embedded null byte");
  std::string out;
  if (path.front() != '/') {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    out = std::move(*cwd);
  } else if (path.size() >= 2 && path[1] == '/' && (path.size() == 2 || path[2] != '/')) {
    out = "//";  // POSIX leaves "//" implementation-defined, so it is kept as written
  }
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  if (out.empty()) out = "/";
  return out;
}

write_outcome write_all(int fd, std::string_view data) {
  write_outcome result;
  while (result.written < data.size()) {
    ssize_t n = ::write(fd, data.data() + result.written, data.size() - result.written);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      result.status = fail(errc::invalid_value, "write returned 0 bytes");
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made the descriptor non-blocking (often a parent process sharing the pipe):
      // wait for room instead of abandoning the rest of the line.
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, -1);
      if (r >= 0 || errno == EINTR) continue;
      result.status = system_error("poll", {}, errno);
      break;
    }
    result.status = system_error("write", {}, errno);
    break;
  }
  return result;
}

}  // namespace qf::os
