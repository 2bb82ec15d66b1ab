// The rotating file sink's path absolutisation, on arbitrary paths: the result is the working
// directory's components (for a relative path) followed by the path's own components, with empty
// and "." components dropped and ".." kept, under a single leading separator, or under exactly two
// when the path began with exactly two; a path holding a NUL byte is refused. Absolutising an
// absolute result changes nothing.
#include <unistd.h>

#include <string>
#include <vector>

#include "core/os.h"
#include "fuzz_support.h"

namespace {

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

std::string reference_absolute(std::string_view path, const std::string& cwd) {
  std::vector<std::string_view> parts;
  if (path.front() != '/') parts = components(cwd);
  for (std::string_view c : components(path)) parts.push_back(c);
  const bool two = path.starts_with("//") && !path.starts_with("///");
  std::string out = two ? "//" : "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const auto got = qf::os::absolute_path(path);
  if (path.empty()) {
    QF_FUZZ_CHECK(!got && got.error().message == "cannot make an empty path absolute");
    return 0;
  }
  if (path.find('\0') != std::string::npos) {
    QF_FUZZ_CHECK(!got && got.error().message == "embedded null byte", path);
    return 0;
  }
  char buf[4096];
  QF_FUZZ_CHECK(::getcwd(buf, sizeof buf) != nullptr);
  const std::string want = reference_absolute(path, buf);
  QF_FUZZ_CHECK(got && *got == want, got ? *got : got.error().message, want);
  const auto again = qf::os::absolute_path(*got);
  QF_FUZZ_CHECK(again && *again == *got, *got, again ? *again : again.error().message);
  return 0;
}
