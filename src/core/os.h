// The few operating-system calls the core makes, so that the sinks carry no platform branches.
//
// Every function reports failure by value with the system's description of the failed call (the
// call name and path included where that helps); nothing here throws, prints or aborts. Interrupted
// calls are retried inside. Descriptors are opened close-on-exec and never take 0, 1 or 2: a
// process started with its standard descriptors closed (a daemon, some service managers) would
// otherwise find a log file where its standard output goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/wait.h"

namespace qf::os {

struct file_identity {
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
};

// Opens `path` for appending, creating it with permission bits 0o600. A FIFO without a reader
// fails (ENXIO) instead of blocking the caller. A regular file (or a new one) is opened for reading
// too, so its last byte can be read back (`last_byte`); where reading is refused it is opened for
// writing alone.
result<int> open_append(const std::string& path);
// Opens `path` for reading and writing, creating it with bits 0o600, never truncating it.
result<int> open_read_write(const std::string& path);
void close_fd(int fd) noexcept;

// Names the calling thread (what ps and debuggers show), cut to the 15 bytes Linux keeps.
void name_this_thread(std::string_view name) noexcept;

result<file_identity> stat_path(const std::string& path);  // follows symbolic links
result<file_identity> stat_fd(int fd);
bool exists(const std::string& path) noexcept;

// The byte at `size` - 1 of a file opened by open_append (its end when `size` is its size); none
// when `size` is 0 or the descriptor cannot be read.
std::optional<char> last_byte(int fd, std::uint64_t size) noexcept;

// Exclusive advisory lock (flock) on the whole file, and its release. With a `poll`, the lock is
// tried without blocking and tried again between short sleeps, so the poll's host can end the
// wait (a signal may reach another thread and never interrupt a blocked flock): then it fails with
// errc::interrupted and nothing is locked.
result<void> lock_exclusive(int fd, wait_poll* poll = nullptr);
result<void> unlock(int fd);

result<void> rename_path(const std::string& from, const std::string& to);
result<void> unlink_path(const std::string& path);

// The names in directory `dir`, "." and ".." left out, in no particular order.
result<std::vector<std::string>> list_dir(const std::string& dir);

// Creates `dir` and every missing ancestor (bits 0o777 less the umask); existing ones are fine.
result<void> make_dirs(std::string_view dir);

result<std::string> current_dir();

// Turns `path` into an absolute path without touching the file system: a relative path is put
// under the working directory; "." components and repeated separators go, ".." stays, and a path
// starting with exactly two separators keeps both. A path holding a NUL byte is refused
// ("embedded null byte"): no system call could name it.
result<std::string> absolute_path(std::string_view path);

// The outcome of writing a buffer: how much went out, and the error that stopped it, if any.
struct write_outcome {
  std::size_t written = 0;
  result<void> status;
};

// Writes every byte of `data` to `fd`, advancing over partial writes. A write of 0 bytes or any
// failure ends it, except that a descriptor in non-blocking mode that reports it would block is
// waited on until writable, so a line is never cut in half by a full pipe.
write_outcome write_all(int fd, std::string_view data);

}  // namespace qf::os
