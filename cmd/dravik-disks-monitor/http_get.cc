#include "cmd/dravik-disks-monitor/http_get.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include "pkg/platform/curl/multi_waker.h"

namespace diskmon::cmd {
namespace {

// The longest wait for network events; the context's end wakes it earlier.
constexpr int kPollMillis = 1000;

// A limit in whole milliseconds, at least 1 (curl takes 0 as "no limit").
long Millis(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// The transfer's handles, released in the right order.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Body {
  explicit Body(size_t limit) : limit(limit) {}
  const size_t limit;
  std::string text;
  bool tooLarge = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* userdata) {
  auto* b = static_cast<Body*>(userdata);
  const size_t len = size * n;
  if (len > b->limit - b->text.size()) {
    b->tooLarge = true;
    return 0;  // fewer bytes than given: curl ends the transfer
  }
  b->text.append(data, len);
  return len;
}

std::string SystemReason(long osErrno) {
  char buf[256];
  std::string s = strerror_r(static_cast<int>(osErrno), buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool ContainsIgnoringCase(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != hay.end();
}

// "256 MiB", "64 KiB", "1000 bytes".
std::string SizeText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (size_t{1} << 10) && n % (size_t{1} << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace

Result<std::string> httpGet(const Context& ctx, const std::string& url,
                            const HTTPGetOptions& options) {
  const std::string prefix = fmt::format("Get {:?}", url);
  if (Error err = ctx.Err()) return Fail(Wrap(err, prefix));

  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Handles h;
  if (!h.multi || !h.easy) return Fail(Errorf("{}: cannot create a transfer handle", prefix));
  CURL* easy = h.easy;
  Body body(options.maxBodyBytes);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(options.connectTimeout));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);

  auto waker = std::make_shared<curl::MultiWaker>(h.multi);
  std::function<bool()> unregister = ctx.AfterFunc([waker] { waker->Fire(); });
  std::optional<CURLcode> result;
  std::optional<Error> multiError;
  curl_multi_add_handle(h.multi, easy);
  while (!result && !waker->Fired()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc == CURLM_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result || waker->Fired()) break;
      mc = curl_multi_poll(h.multi, nullptr, 0, kPollMillis, nullptr);
    }
    if (mc != CURLM_OK) {
      multiError = Errorf("{}: {}", prefix, curl_multi_strerror(mc));
      break;
    }
  }
  unregister();
  waker->Detach();
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);

  if (Error err = ctx.Err()) return Fail(Wrap(err, prefix));
  if (multiError) return Fail(*multiError);
  if (!result) return Fail(Wrap(ErrCanceled(), prefix));  // woken without an ended context
  if (body.tooLarge) {
    return Fail(
        Errorf("{}: answer larger than the limit of {}", prefix, SizeText(options.maxBodyBytes)));
  }
  if (*result != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(*result);
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    if (*result == CURLE_OPERATION_TIMEDOUT) {
      // The only time limit curl keeps is the connect limit.
      return Fail(Errorf("{}: no connection within {} ({})", prefix,
                         FormatDuration(options.connectTimeout), reason));
    }
    // The system's reason is kept from the last failed connection attempt,
    // which may be an earlier address of the same name (::1 before
    // 127.0.0.1 for "localhost"): it tells the cause only when no
    // connection was made.
    if (*result == CURLE_COULDNT_CONNECT && osErrno != 0) {
      const std::string sys = SystemReason(osErrno);
      if (!ContainsIgnoringCase(reason, sys)) reason += " (" + sys + ")";
    }
    return Fail(Errorf("{}: {}", prefix, reason));
  }
  return std::move(body.text);
}

}  // namespace diskmon::cmd
