#include "core/writer/sinks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "core/writer/line_writer.h"
#include "support/child_process.h"

// Test seam: the writes and renames the sinks make in this binary land here (definitions in the
// executable win over the C library's). While `lock_probe` points at memory shared with forked
// children, they count the processes changing the log files at that moment and record any moment
// two were at it at once: what the lock on NAME.lock must exclude. (A process that still holds a
// lock file gone with its directory only looks at paths until it has moved to the new one; that
// is not a change and is not counted.)
struct lock_probe_state {
  std::atomic<int> inside;
  std::atomic<int> overlaps;
};
static lock_probe_state* lock_probe = nullptr;

template <class Call>
static auto probed(Call call) {
  if (lock_probe == nullptr) return call();
  if (lock_probe->inside.fetch_add(1) != 0) lock_probe->overlaps.fetch_add(1);
  ::usleep(20);  // widen the change so that two writers under different locks do meet
  auto r = call();
  lock_probe->inside.fetch_sub(1);
  return r;
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  auto call = [&] { return static_cast<ssize_t>(::syscall(SYS_write, fd, buf, n)); };
  return fd > 2 ? probed(call) : call();
}

extern "C" int rename(const char* from, const char* to) noexcept {
  return probed([&] { return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to)); });
}

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::fork_child;
using test::wait_child;

struct temp_dir {
  fs::path path;
  temp_dir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "qf-sinks-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A line of exactly `len` bytes, newline included, tagged with `n`.
std::string sized_line(int n, std::size_t len) {
  std::string s = std::to_string(n) + " ";
  s.resize(len - 1, '.');
  return s + "\n";
}

std::unique_ptr<rotating_file_sink> open_sink(const fs::path& p, std::uint64_t max_bytes, std::uint64_t backups) {
  auto s = rotating_file_sink::open(p.string(), max_bytes, backups);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

TEST(MemorySinks, FailAfter) {
  struct row {
    const char* name;
    std::optional<std::uint64_t> fail_after;
    std::vector<std::string> kept;
    int failures;
  };
  const row rows[] = {
      {"plain", std::nullopt, {"1\n", "2\n", "3\n"}, 0},
      {"fail_after 2", 2, {"1\n", "2\n"}, 1},
      {"fail_after 0", 0, {}, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto store = std::make_shared<message_store>();
    std::unique_ptr<sink> s;
    if (r.fail_after) {
      s = std::make_unique<failing_memory_sink>(store, *r.fail_after);
    } else {
      s = std::make_unique<memory_sink>(store);
    }
    int failures = 0;
    for (const char* l : {"1\n", "2\n", "3\n"}) {
      auto res = s->write(l);
      if (!res) {
        ++failures;
        EXPECT_EQ(res.error().message, "test sink write failed");
      }
    }
    EXPECT_EQ(failures, r.failures);
    EXPECT_EQ(store->snapshot(), r.kept);
    EXPECT_TRUE(s->flush().has_value());
    EXPECT_EQ(s->take_error_count(), 0u);
  }
}

TEST(MultiSink, CountsEachChildFailureOnce) {
  auto store = std::make_shared<message_store>();
  std::vector<std::unique_ptr<sink>> children;
  children.push_back(std::make_unique<failing_memory_sink>(store, 0));
  children.push_back(std::make_unique<memory_sink>(store));
  multi_sink m(std::move(children));
  EXPECT_TRUE(m.write("a\n").has_value());
  EXPECT_TRUE(m.write("b\n").has_value());
  EXPECT_EQ(m.take_error_count(), 2u);
  EXPECT_EQ(m.take_error_count(), 0u);
  EXPECT_EQ(store->snapshot(), (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_TRUE(m.flush().has_value());

  std::vector<std::unique_ptr<sink>> failing;
  failing.push_back(std::make_unique<failing_memory_sink>(store, 0));
  failing.push_back(std::make_unique<failing_memory_sink>(store, 0));
  multi_sink all_fail(std::move(failing));
  EXPECT_FALSE(all_fail.write("c\n").has_value());
  EXPECT_EQ(all_fail.take_error_count(), 2u);

  multi_sink empty({});
  auto res = empty.write("d\n");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message, "multi-sink has no children");
  EXPECT_TRUE(empty.flush().has_value());
}

TEST(StdoutSink, WritesTheWholeLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  stdout_sink s(fds[1]);
  EXPECT_TRUE(s.write("hello\n").has_value());
  EXPECT_TRUE(s.flush().has_value());
  ::close(fds[1]);
  char buf[16] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  ::close(fds[0]);
  EXPECT_FALSE(stdout_sink(fds[1]).write("x\n").has_value());  // a closed descriptor fails
}

TEST(RotatingFileSink, RotationTable) {
  struct row {
    const char* name;
    std::uint64_t max_bytes, backups;
    std::size_t line_len;
    int lines;
    std::vector<int> per_file;  // lines in NAME, NAME.1, NAME.2, ...
  };
  const row rows[] = {
      {"third line rotates", 100, 2, 40, 3, {1, 2}},         {"only backup_count backups", 100, 2, 40, 9, {1, 2, 2}},
      {"exact fill rotates first", 80, 3, 40, 3, {1, 1, 1}}, {"oversized line lands whole", 10, 2, 40, 2, {1, 1}},
      {"max_bytes 0 never rotates", 0, 2, 40, 20, {20}},     {"backup_count 0 never rotates", 100, 0, 40, 20, {20}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    const fs::path log = dir.path / "app.log";
    {
      auto s = open_sink(log, r.max_bytes, r.backups);
      ASSERT_TRUE(s);
      for (int i = 0; i < r.lines; ++i) ASSERT_TRUE(s->write(sized_line(i, r.line_len)).has_value());
    }
    std::vector<std::string> expected_names{"app.log", "app.log.lock"};
    for (std::size_t k = 1; k < r.per_file.size(); ++k) expected_names.push_back("app.log." + std::to_string(k));
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(dir_names(dir.path), expected_names);
    // Newest lines in NAME, then NAME.1, ...; every line whole.
    int next = r.lines;
    for (std::size_t k = 0; k < r.per_file.size(); ++k) {
      fs::path p = k == 0 ? log : fs::path(log.string() + "." + std::to_string(k));
      auto lines = split_lines(read_file(p));
      ASSERT_EQ(int(lines.size()), r.per_file[k]) << p;
      next -= r.per_file[k];
      for (int j = 0; j < r.per_file[k]; ++j) EXPECT_EQ(lines[j] + "\n", sized_line(next + j, r.line_len));
    }
  }
}

// Every line starts on a line of its own, whoever left the file ending inside one: this sink, a
// writer killed mid-line before it opened the file, or one killed mid-line while it had it open.
TEST(RotatingFileSink, ALineNeverContinuesAnUnterminatedOne) {
  struct row {
    const char* name;
    const char* before_open;  // the file's content when the sink opens it
    const char* own_first;    // this sink's first line
    const char* appended;     // then another writer's bytes, behind this sink's back
    const char* expected;     // after the sink writes "next\n"
  };
  const row rows[] = {
      {"own line without a newline", "", "first", "", "first\nnext\n"},
      {"fragment found at open", "whole\nfrag", "", "", "whole\nfrag\nnext\n"},
      {"terminated file at open", "whole\n", "", "", "whole\nnext\n"},
      {"fragment appended by another", "", "first\n", "frag", "first\nfrag\nnext\n"},
      {"line appended by another", "", "first", "\nother\n", "first\nother\nnext\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    const fs::path log = dir.path / "a.log";
    std::ofstream(log, std::ios::binary) << r.before_open;
    auto s = open_sink(log, 0, 0);
    ASSERT_TRUE(s);
    if (*r.own_first) {
      ASSERT_TRUE(s->write(r.own_first).has_value());
    }
    std::ofstream(log, std::ios::binary | std::ios::app) << r.appended;
    ASSERT_TRUE(s->write("next\n").has_value());
    EXPECT_EQ(read_file(log), r.expected);
  }
}

TEST(RotatingFileSink, RecreatesAFileDeletedOrMovedAway) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "deleted");
    temp_dir dir;
    const fs::path log = dir.path / "a.log";
    auto s = open_sink(log, 1000, 2);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write("one\n").has_value());
    if (move) {
      fs::rename(log, dir.path / "elsewhere.log");
    } else {
      fs::remove(log);
    }
    mode_t old = ::umask(0);  // the bits come from the sink, not from a lenient umask
    auto res = s->write("two\n");
    ::umask(old);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(read_file(log), "two\n");
    struct stat st;
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (move) {
      EXPECT_EQ(read_file(dir.path / "elsewhere.log"), "one\n");
    }
  }
}

TEST(RotatingFileSink, FailsWithoutAFileAndRecovers) {
  temp_dir dir;
  const fs::path log = dir.path / "a.log";
  auto s = open_sink(log, 0, 0);
  ASSERT_TRUE(s);
  fs::remove(log);
  fs::create_directory(log);  // the path now names something that cannot be appended to
  EXPECT_FALSE(s->write("lost\n").has_value());
  EXPECT_FALSE(s->write("lost\n").has_value());
  fs::remove(log);
  ASSERT_TRUE(s->write("back\n").has_value());
  EXPECT_EQ(read_file(log), "back\n");
}

TEST(RotatingFileSink, OpenCreatesDirectoriesOrFails) {
  temp_dir dir;
  const fs::path deep = dir.path / "x" / "y" / "z.log";
  {
    auto s = open_sink(deep, 0, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->path(), deep.string());
  }
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_TRUE(fs::exists(deep.string() + ".lock"));
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto empty = rotating_file_sink::open("", 0, 0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "cannot make an empty path absolute");
  // A regular file where a directory should be.
  auto blocked = rotating_file_sink::open((deep / "w.log").string(), 0, 0);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message.find("Not a directory"), std::string::npos) << blocked.error().message;
}

// Two sinks on one path take turns: each notices the other's rotations, and every line ends up
// exactly once, whole, in some file.
TEST(RotatingFileSink, TwoSinksShareOneFile) {
  temp_dir dir;
  const fs::path log = dir.path / "shared.log";
  auto a = open_sink(log, 200, 100);
  auto b = open_sink(log, 200, 100);
  ASSERT_TRUE(a && b);
  constexpr int n = 100;
  for (int i = 0; i < n; ++i) ASSERT_TRUE((i % 3 == 0 ? *a : *b).write(sized_line(i, 30)).has_value());
  std::map<int, int> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    if (e.path().extension() == ".lock") continue;
    ++files;
    std::string text = read_file(e.path());
    EXPECT_LE(text.size(), 200u) << e.path();
    for (const std::string& l : split_lines(text)) {
      int i = std::stoi(l);
      EXPECT_EQ(l + "\n", sized_line(i, 30));
      ++seen[i];
    }
  }
  EXPECT_GT(files, 10);
  ASSERT_EQ(int(seen.size()), n);
  for (auto [i, count] : seen) EXPECT_EQ(count, 1) << i;
}

// The log directory is deleted and recreated under a running writer, then a second process starts
// on the same path. The first must give up the lock file it had (gone with the old directory) for
// the one now at NAME.lock, or the two would rotate the same files with nothing between them.
TEST(RotatingFileSink, DirectoryRecreatedUnderAWriterKeepsProcessesExcluded) {
  temp_dir dir;
  const fs::path logs = dir.path / "logs";
  const fs::path log = logs / "shared.log";
  constexpr int before = 20, n = 1000;
  constexpr std::size_t len = 30;
  auto* probe = static_cast<lock_probe_state*>(
      ::mmap(nullptr, sizeof(lock_probe_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(probe, MAP_FAILED);
  new (probe) lock_probe_state{};
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  auto writer = [&](int first, int base, bool wait_for_go) {
    return [&, first, base, wait_for_go] {
      auto s = rotating_file_sink::open(log.string(), 300, 1000);
      if (!s) return 2;
      for (int i = 0; i < first; ++i)
        if (!(*s)->write(sized_line(base + i, len))) return 3;
      if (wait_for_go) {
        char c = 0;
        if (::write(ready[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1) return 4;
      }
      // Probed only from here: the handshake's pipe write is no log-file change, and a writer
      // preempted inside it would otherwise count as overlapping the other writer's first lines.
      lock_probe = probe;
      for (int i = first; i < n; ++i)
        if (!(*s)->write(sized_line(base + i, len))) return 5;
      return 0;
    };
  };
  pid_t a = fork_child(writer(before, 0, true));
  ASSERT_GT(a, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  fs::remove_all(logs);
  fs::create_directory(logs);
  pid_t b = fork_child(writer(0, 100000, false));
  ASSERT_GT(b, 0);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_EQ(wait_child(a, std::chrono::seconds(120)), 0);
  EXPECT_EQ(wait_child(b, std::chrono::seconds(120)), 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  EXPECT_EQ(probe->overlaps.load(), 0) << "two processes changed the log files at once";
  ::munmap(probe, sizeof(lock_probe_state));
  // Every line after the recreation once and whole; the first `before` went with the old directory.
  std::map<int, int> seen;
  for (const auto& e : fs::directory_iterator(logs)) {
    if (e.path().extension() == ".lock") continue;
    for (const std::string& l : split_lines(read_file(e.path()))) {
      int i = std::stoi(l);
      EXPECT_EQ(l + "\n", sized_line(i, len));
      ++seen[i];
    }
  }
  std::map<int, int> want;
  for (int i = before; i < n; ++i) want[i] = 1;
  for (int i = 0; i < n; ++i) want[100000 + i] = 1;
  EXPECT_EQ(seen, want);
}

// What a forked child's abandon() closes: every descriptor the writer's file sink holds, the lock
// file's included, also after the sink moved to a new lock file and log file; the parent's stay.
TEST(RotatingFileSink, AForkedChildsAbandonClosesTheInheritedDescriptors) {
  temp_dir dir;
  const fs::path logs = dir.path / "logs";
  auto sink = rotating_file_sink::open((logs / "app.log").string(), 0, 0);
  ASSERT_TRUE(sink.has_value());
  auto writer = line_writer::start(0, false, std::move(*sink), nullptr);
  ASSERT_TRUE(writer.has_value());
  line_writer& w = **writer;
  auto open_under_logs = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      n += fs::read_symlink(e.path(), ec).string().starts_with(logs.string());
    }
    return n;
  };
  ASSERT_EQ(w.try_enqueue("a\n"), enqueue_outcome::accepted);
  ASSERT_EQ(w.flush(std::nullopt), 0u);
  fs::remove_all(logs);
  fs::create_directory(logs);
  ASSERT_EQ(w.try_enqueue("b\n"), enqueue_outcome::accepted);  // moves to the new lock file and file
  ASSERT_EQ(w.flush(std::nullopt), 0u);
  EXPECT_EQ(open_under_logs(), 2);
  pid_t child = test::fork_child([&] {
    w.mark_abandoned();
    return open_under_logs();
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(test::wait_child(child, std::chrono::seconds(30)), 0);
  EXPECT_EQ(open_under_logs(), 2);  // the parent's copies are its own
  writer->reset();
  EXPECT_EQ(open_under_logs(), 0);
}

}  // namespace
}  // namespace qf
