// Floors for the writer: what one line costs the operating system alone, with no logging library.
// A 286-byte line (the canonical record's size) appended to a file per iteration: a plain write(),
// and the flock + stat + write + unlock sequence a size-rotated file shared between processes needs
// (the stat by path, since another process may have rotated the file away).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const std::string line = std::string(285, 'x') + "\n";

struct temp_file {
  std::string path;
  int fd;
  temp_file() {
    char tmpl[] = "/tmp/qf-floor-XXXXXX";
    fd = mkstemp(tmpl);
    path = tmpl;
    close(fd);
    fd = open(path.c_str(), O_WRONLY | O_APPEND);
  }
  ~temp_file() {
    close(fd);
    unlink(path.c_str());
  }
};

void write_per_line(benchmark::State& state) {
  temp_file f;
  for (auto _ : state) benchmark::DoNotOptimize(write(f.fd, line.data(), line.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(write_per_line);

void flock_stat_write_per_line(benchmark::State& state) {
  temp_file f;
  int lock_fd = open((f.path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  struct stat st{};
  for (auto _ : state) {
    flock(lock_fd, LOCK_EX);
    stat(f.path.c_str(), &st);  // the file now at the path: another writer may have rotated it
    benchmark::DoNotOptimize(write(f.fd, line.data(), line.size()));
    flock(lock_fd, LOCK_UN);
  }
  close(lock_fd);
  unlink((f.path + ".lock").c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}
BENCHMARK(flock_stat_write_per_line);

}  // namespace
