/*
 * Reads single numbers or small records from a proc root. ReadStat, ReadSoftLimit and ReadBootTime
 * load a whole file, split the relevant text into blank-separated fields and convert them
 * strictly, while CountOpenFds walks a directory. Failures come back as errors and not as zero
 * values, so a caller can skip one source and go on with the others.
 */
#include "pkg/platform/metrics/procfs.h"

#include <charconv>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "pkg/platform/io/file.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::metrics::procfs {
namespace {

// Runs of separators count as one, and leading or trailing ones yield no empty field. The results
// are views into s, so its text must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts s only if the number fills it: 2x0 stops at x and is refused, as are empty text, values
// out of range for T and a minus sign for an unsigned T.
template <class T>
bool parseInt(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

Result<Stat> ReadStat(const std::string& root) {
  const std::string path = root + "/self/stat";
  auto data = io::ReadFile(path);
  if (!data) return Fail(data.error());
  // "pid (comm) state ppid ...": the fields we need follow the last ')'.
  size_t close = data->rfind(')');
  if (close == std::string::npos) return Fail(Errorf("parse {}: no command name", path));
  std::vector<std::string_view> f = fields(std::string_view(*data).substr(close + 1));
  // f[0] is field 3 (state) of the kernel's numbering.
  auto at = [&](int field) { return f[field - 3]; };
  // Field 24 is the highest one read and sits at f[21], so 22 entries are needed before at() may
  // be called. The message adds 2 for the pid and command name cut off above.
  if (f.size() < 22) return Fail(Errorf("parse {}: only {} fields", path, f.size() + 2));
  Stat st;
  if (!parseInt(at(14), st.utime) || !parseInt(at(15), st.stime) ||
      !parseInt(at(20), st.num_threads) || !parseInt(at(22), st.starttime) ||
      !parseInt(at(23), st.vsize) || !parseInt(at(24), st.rss)) {
    return Fail(Errorf("parse {}: malformed number", path));
  }
  return st;
}

Result<std::uint64_t> ReadSoftLimit(const std::string& root, std::string_view limit) {
  const std::string path = root + "/self/limits";
  auto data = io::ReadFile(path);
  if (!data) return Fail(data.error());
  std::istringstream lines(*data);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view l = line;
    // The name column is padded with blanks; a longer name with the same
    // start ("Max open files" vs. a hypothetical "Max open filesystems")
    // must not match.
    if (!l.starts_with(limit) || l.size() == limit.size() || l[limit.size()] != ' ') continue;
    std::vector<std::string_view> f = fields(l.substr(limit.size()));
    // A name with nothing after it ends the search and is reported like a missing limit.
    if (f.empty()) break;
    if (f[0] == "unlimited") return kUnlimited;
    std::uint64_t v = 0;
    if (!parseInt(f[0], v))
      return Fail(Errorf("parse {}: bad value {}", path, strconv::Quote(f[0])));
    return v;
  }
  return Fail(Errorf("parse {}: no limit {}", path, strconv::Quote(limit)));
}

Result<std::int64_t> CountOpenFds(const std::string& root) {
  const std::string path = root + "/self/fd";
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return Fail(Errorf("open {}: {}", path, ec.message()));
  std::int64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  // A failed increment can leave the iterator at the end, which stops the loop before its own
  // check. Testing ec again here keeps a partial count from being returned.
  if (ec) return Fail(Errorf("read {}: {}", path, ec.message()));
  return n;
}

Result<std::uint64_t> ReadBootTime(const std::string& root) {
  const std::string path = root + "/stat";
  auto data = io::ReadFile(path);
  if (!data) return Fail(data.error());
  std::istringstream lines(*data);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string_view> f = fields(line);
    // The views in f point into line, so they must be used before getline refills it.
    if (f.size() == 2 && f[0] == "btime") {
      std::uint64_t v = 0;
      if (!parseInt(f[1], v))
        return Fail(Errorf("parse {}: bad btime {}", path, strconv::Quote(f[1])));
      return v;
    }
  }
  return Fail(Errorf("parse {}: no btime", path));
}

}  // namespace diskmon::metrics::procfs
