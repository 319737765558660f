/*
 * Parses URL flags and completes a URL with a password kept in a file, so that the password need
 * not stand in the flag.
 */
#include "cmd/dravik-disks-monitor/flag_url.h"

#include <cassert>
#include <cctype>
#include <cstring>

#include "pkg/platform/io/file.h"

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
  // A colon marks a password even when nothing follows it, so "user:" is refused too.
  if (u.userinfo.find(':') != std::string::npos) {
    return Error::New(
        "--prometheus.address holds a password and --prometheus.password-file is given: give "
        "the password in one place");
  }
  Result<std::string> text = io::ReadFile(path);
  if (!text) {
    const io::PathError* e = text.error().As<io::PathError>();
    if (e == nullptr) return text.error();
    // The system's reason in lower case, as it reads inside a sentence.
    std::string reason = std::strerror(e->errnum);
    if (!reason.empty()) {
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    }
    return Errorf("{} {}: {}", e->op, e->path, reason);
  }
  std::string password = std::move(*text);
  // The longer ending is tested first, since the "\n" test would match it as well and leave the
  // "\r" in the password.
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  // User "bob" gives "bob:" and the escaped password; without a user the text starts with the
  // colon.
  u.userinfo += ":" + url::EscapeUnreserved(password);
  return {};
}

}  // namespace diskmon::cmd
