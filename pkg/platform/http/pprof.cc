#include "pkg/platform/http/pprof.h"

#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "pkg/platform/http/query.h"
#include "pkg/platform/io/file.h"

#ifdef DISKMON_HAVE_PROFILER
#include <gperftools/profiler.h>
#endif

namespace diskmon::http::pprof {

namespace {

std::atomic<bool> cpuProfileRunning{false};

constexpr int64_t kMaxProfileSeconds = 3600;

// The "seconds" query parameter: 30 when absent or not a positive integer;
// nullopt when it is an integer above kMaxProfileSeconds.
[[maybe_unused]] std::optional<int64_t> profileSeconds(const Request& req) {
  std::optional<std::string> value;
  VisitQuery(req.rawQuery, [&](std::string_view key, std::string_view v) {
    if (key == "seconds" && !value) value = std::string(v);
  });
  if (!value) return 30;
  int64_t sec = 0;
  const std::string& v = *value;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), sec);
  if (end == v.data() + v.size() && !v.empty() && v[0] != '-' &&
      (ec == std::errc::result_out_of_range || (ec == std::errc() && sec > kMaxProfileSeconds))) {
    return std::nullopt;
  }
  if (ec != std::errc() || end != v.data() + v.size() || sec <= 0) return 30;
  return sec;
}

// Each URL's password replaced by "xxxxx", as the log shows it
// ("http://user:xxxxx@host/"); arguments are separated by NUL bytes.
std::string hidePasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    size_t end = text.find_first_of(std::string_view("/?#\0", 4), start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    size_t at = authority.rfind('@');
    size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
    out.append(text.substr(pos, start - pos));
    if (colon == std::string_view::npos) {
      out.append(authority);
    } else {
      out.append(authority.substr(0, colon + 1)).append("xxxxx").append(authority.substr(at));
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

void plainText(Response& resp, std::string body) {
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

#ifdef DISKMON_HAVE_PROFILER
// The profiler prints a statistics line ("PROFILE: interrupts/...") on the C
// library's stderr stream when a profile stops. The service writes nothing
// through that stream (its log writes to the descriptor), so the stream
// points at /dev/null for the moment of the stop.
void stopProfiler() {
  FILE* quiet = std::fopen("/dev/null", "we");
  FILE* saved = stderr;
  if (quiet != nullptr) stderr = quiet;
  ProfilerStop();
  stderr = saved;
  if (quiet != nullptr) std::fclose(quiet);
}
#endif

}  // namespace

bool CPUProfileAvailable() {
#ifdef DISKMON_HAVE_PROFILER
  return true;
#else
  return false;
#endif
}

bool CPUProfileRunningForTest() { return cpuProfileRunning.load(); }

void Serve(Request& req, Response& resp) {
  std::string_view name = req.Param("name");
  if (name == "cmdline") return Cmdline(req, resp);
  if (name == "profile") return Profile(req, resp);
  if (name == "symbol") return Symbol(req, resp);
  if (name == "trace") return Trace(req, resp);
  Named(req, resp);
}

void Cmdline(Request&, Response& resp) {
  std::string cmdline = io::ReadFile("/proc/self/cmdline").value_or("");
  // The kernel ends every argument with a NUL; only the separators stay.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  plainText(resp, hidePasswords(cmdline));
}

std::string HidePasswordsForTest(std::string_view cmdline) { return hidePasswords(cmdline); }

void Profile(Request& req, Response& resp) {
  std::optional<int64_t> seconds = profileSeconds(req);
  if (!seconds) {
    WriteError(
        resp, fmt::format("profile duration exceeds the maximum of {} seconds", kMaxProfileSeconds),
        400);
    return;
  }
  if (!CPUProfileAvailable()) {
    WriteError(resp, "profiling not available in this build", 501);
    return;
  }
#ifdef DISKMON_HAVE_PROFILER
  if (cpuProfileRunning.exchange(true)) {
    WriteError(resp, "Could not enable CPU profiling: CPU profiling already in use", 500);
    return;
  }
  struct Release {
    ~Release() { cpuProfileRunning.store(false); }
  } release;

  const char* dir = getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/diskmon-cpu-profile-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    WriteError(resp, "Could not enable CPU profiling: cannot create a temporary file", 500);
    return;
  }
  close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    WriteError(resp, "Could not enable CPU profiling: the profiler did not start", 500);
    return;
  }
  req.ctx.WaitFor(std::chrono::seconds(*seconds));
  stopProfiler();
  std::string profile = io::ReadFile(path).value_or("");
  unlink(path.c_str());
  resp.headers.Set("Content-Type", "application/octet-stream");
  resp.headers.Set("Content-Disposition", "attachment; filename=\"profile\"");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(profile);
#endif
}

void Index(Request&, Response& resp) {
  std::string profile =
      CPUProfileAvailable()
          ? R"(<tr><td><a href="profile?seconds=30">profile</a></td><td>A CPU profile of the )"
            R"(whole process over "seconds" (30 unless given, at most 3600), in the gperftools )"
            R"(format. One at a time.</td></tr>)"
          : R"(<tr><td>profile</td><td>Not available in this build.</td></tr>)";
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  resp.body =
      "<!DOCTYPE html>\n<html><head><title>/debug/pprof/</title></head><body>\n"
      "<p>/debug/pprof/</p>\n<p>Profiles and facts of this process:</p>\n<table>\n"
      R"(<tr><td><a href="cmdline">cmdline</a></td><td>The command line, NUL-separated, )"
      R"(with the password of every URL hidden.</td></tr>)"
      "\n" +
      profile +
      "\n"
      R"(<tr><td><a href="symbol">symbol</a></td><td>Symbol look-up (not offered: )"
      R"(answers num_symbols: 1).</td></tr>)"
      "\n</table>\n</body></html>\n";
}

void Symbol(Request&, Response& resp) { plainText(resp, "num_symbols: 1\n"); }

void Trace(Request&, Response& resp) {
  WriteError(resp, "execution traces are not supported", 501);
}

void Named(Request&, Response& resp) { WriteError(resp, "Unknown profile", 404); }

}  // namespace diskmon::http::pprof
