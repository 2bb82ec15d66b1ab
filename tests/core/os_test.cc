#include "core/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace qf {
namespace {

TEST(Os, AbsolutePath) {
  auto cwd = os::current_dir();
  ASSERT_TRUE(cwd.has_value());
  const std::string base = *cwd == "/" ? "" : *cwd;
  struct row {
    const char* in;
    std::string out;
  };
  const row rows[] = {
      {"/a/b.log", "/a/b.log"},         {"/a//b/./c.log", "/a/b/c.log"}, {"/a/../b.log", "/a/../b.log"},
      {"//net/x.log", "//net/x.log"},   {"///a/x.log", "/a/x.log"},      {"/", "/"},
      {"x.log", base + "/x.log"},       {"./x.log", base + "/x.log"},    {"d/./e//x.log", base + "/d/e/x.log"},
      {"../x.log", base + "/../x.log"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = os::absolute_path(r.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, r.out);
  }
  auto empty = os::absolute_path("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "cannot make an empty path absolute");
}

// A non-blocking pipe that fills up must not cut a line short: the writer waits for room.
TEST(Os, WriteAllWaitsOnAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string line(1 << 20, 'x');  // far beyond a pipe's buffer
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    // Blocking reads from here: the read side is only switched for this thread's use.
    ::fcntl(fds[0], F_SETFL, 0);
    while (got.size() < line.size()) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, std::size_t(n));
    }
  });
  os::write_outcome out = os::write_all(fds[1], line);
  ::close(fds[1]);  // the reader sees the end even if the write stopped early
  reader.join();
  EXPECT_TRUE(out.status.has_value());
  EXPECT_EQ(out.written, line.size());
  EXPECT_EQ(got, line);
  ::close(fds[0]);
}

// With the standard descriptors closed, the module's files must not take their numbers: a log
// opened as descriptor 1 would receive the process's standard output.
TEST(Os, OwnFilesNeverTakeTheStandardDescriptors) {
  std::string tmpl = (std::filesystem::path(testing::TempDir()) / "qf-os-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const pid_t pid = test::fork_child([&] {
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    auto a = os::open_append(dir + "/a.log");
    auto b = os::open_read_write(dir + "/a.log.lock");
    auto listed = os::list_dir(dir);
    if (!a || !b || !listed || listed->size() != 2) return 1;
    if (*a < 3 || *b < 3) return 2;
    // Nothing the calls opened is left at a standard number either.
    for (int fd = 0; fd < 3; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) return 3;
    return (::fcntl(*a, F_GETFD) & FD_CLOEXEC) && (::fcntl(*b, F_GETFD) & FD_CLOEXEC) ? 0 : 4;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(test::wait_child(pid, std::chrono::seconds(20)), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qf
