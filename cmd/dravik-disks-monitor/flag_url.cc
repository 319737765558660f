#include "cmd/dravik-disks-monitor/flag_url.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace diskmon::cmd {

urlValue::urlValue(std::string_view defaultURL) {
  Error err = Set(defaultURL);
  assert(!err && "default URL must parse");
  (void)err;
}

Error urlValue::Set(std::string_view text) {
  auto parsed = url::Parse(text);
  if (!parsed) return Wrap(parsed.error(), "failed to parse URL");
  Value = std::move(*parsed);
  return {};
}

Error setPasswordFromFile(url::URL& u, const std::string& path) {
  if (u.userinfo.find(':') != std::string::npos) {
    return Error::New(
        "--prometheus.address holds a password and --prometheus.password-file is given: give "
        "the password in one place");
  }
  // The system's reason in lower case, as it reads inside a sentence.
  auto reason = [] {
    std::string r = std::strerror(errno);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return r;
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, reason());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, reason());
  std::string password = std::move(text).str();
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  u.userinfo += ":" + url::EscapeUnreserved(password);
  return {};
}

}  // namespace diskmon::cmd
