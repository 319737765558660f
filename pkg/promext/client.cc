#include "pkg/promext/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/url/url.h"
#include "pkg/promext/decode.h"

namespace diskmon::promext {
namespace {

constexpr size_t kMaxIdleHandles = 16;
constexpr size_t kMaxBodyInError = 256;
// The longest curl_multi_poll wait; a cancellation wakes it earlier.
constexpr int kPollMillis = 1000;

// One transfer handle inside a multi handle of its own, so that a wait for
// network events can be woken from another thread (curl_multi_wakeup). The
// easy handle keeps its connection open between requests.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Idle handles for reuse. Safe for concurrent use.
class HandlePool {
 public:
  std::unique_ptr<Handle> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<Handle> h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void Put(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
};

// Wakes a request's wait when its context ends. Detach() makes sure the
// multi handle is no longer touched once the request is over.
class Waker {
 public:
  explicit Waker(CURLM* multi) : multi_(multi) {}

  void Fire() {
    fired_.store(true);
    std::lock_guard lock(mu_);
    if (multi_) curl_multi_wakeup(multi_);
  }
  bool Fired() const { return fired_.load(); }
  void Detach() {
    std::lock_guard lock(mu_);
    multi_ = nullptr;
  }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  CURLM* multi_;  // guarded by mu_
};

// Appends received bytes, keeping room for the JSON reader's padding so the
// decoder does not have to copy the body.
size_t WriteBody(char* data, size_t size, size_t n, void* userdata) {
  auto* body = static_cast<std::string*>(userdata);
  const size_t len = size * n;
  const size_t need = body->size() + len + kBodyPadding;
  if (body->capacity() < need) body->reserve(std::max(need, 2 * body->capacity()));
  body->append(data, len);
  return len;
}

bool FormSafe(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// application/x-www-form-urlencoded: blanks as "+", other bytes outside the
// unreserved set as %XX.
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (FormSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string SystemReason(long osErrno) {
  char buf[256];
  const char* text = strerror_r(static_cast<int>(osErrno), buf, sizeof buf);
  std::string s(text);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool ContainsIgnoringCase(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

std::string BodyExcerpt(std::string_view body) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!body.empty() && space(body.front())) body.remove_prefix(1);
  while (!body.empty() && space(body.back())) body.remove_suffix(1);
  if (body.size() <= kMaxBodyInError) return std::string(body);
  return std::string(body.substr(0, kMaxBodyInError)) + "...";
}

// An API endpoint: the URL requested and the form shown in error texts
// (with any password masked).
struct Endpoint {
  std::string url;
  std::string shown;
};

Endpoint MakeEndpoint(const url::URL& base, std::string_view apiPath) {
  url::URL u = base;
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  while (!u.raw_path.empty() && u.raw_path.back() == '/') u.raw_path.pop_back();
  u.path += apiPath;
  if (!u.raw_path.empty()) u.raw_path += apiPath;
  u.fragment.clear();
  Endpoint ep;
  ep.url = u.String();
  if (size_t colon = u.userinfo.find(':'); colon != std::string::npos) {
    u.userinfo = u.userinfo.substr(0, colon) + ":xxxxx";
  }
  ep.shown = u.String();
  return ep;
}

struct Response {
  long status = 0;
  std::string body;
};

class Client final : public API {
 public:
  explicit Client(const url::URL& base)
      : scheme_(base.scheme),
        query_(MakeEndpoint(base, "/api/v1/query")),
        config_(MakeEndpoint(base, "/api/v1/status/config")) {}

  Result<QueryResult> Query(const Context& ctx, std::string_view query) override {
    const std::string form = "query=" + FormEscape(query);
    auto resp = roundTrip(ctx, query_, &form);
    if (!resp) return Fail(resp.error());
    if (Error err = checkStatus(*resp, "Post", query_)) return Fail(err);
    return DecodeQueryResponse(std::move(resp->body));
  }

  Result<std::string> Config(const Context& ctx) override {
    auto resp = roundTrip(ctx, config_, nullptr);
    if (!resp) return Fail(resp.error());
    if (Error err = checkStatus(*resp, "Get", config_)) return Fail(err);
    return DecodeConfigResponse(std::move(resp->body));
  }

 private:
  // An error answer (as the server explains it when it sent an API error
  // envelope) for any status outside 2xx.
  static Error checkStatus(Response& resp, std::string_view method, const Endpoint& ep) {
    if (resp.status >= 200 && resp.status < 300) return {};
    std::string excerpt = BodyExcerpt(resp.body);
    if (std::optional<Error> apiError = DecodeErrorResponse(std::move(resp.body))) {
      return *apiError;
    }
    std::string text =
        fmt::format("{} {:?}: server returned HTTP status {}", method, ep.shown, resp.status);
    if (!excerpt.empty()) text += ": " + excerpt;
    return Error::New(std::move(text));
  }

  // Sends the request (a form POST when form is given, else a GET) and
  // receives the whole answer.
  Result<Response> roundTrip(const Context& ctx, const Endpoint& ep, const std::string* form) {
    const std::string_view method = form ? "Post" : "Get";
    auto fail = [&](const Error& cause) {
      return Fail(Wrap(cause, fmt::format("{} {:?}", method, ep.shown)));
    };
    if (Error err = ctx.Err()) return fail(err);
    if (scheme_ != "http" && scheme_ != "https") {
      return Fail(Errorf("{} {:?}: unsupported protocol scheme {:?}", method, ep.shown, scheme_));
    }

    long timeoutMillis = 0;
    if (std::optional<TimePoint> deadline = ctx.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - ctx.GetClock()->Now());
      if (left.count() <= 0) return fail(ErrDeadlineExceeded());
      timeoutMillis = static_cast<long>(left.count());
    }

    std::unique_ptr<Handle> h = pool_.Get();
    if (!h) return Fail(Errorf("{} {:?}: cannot create a transfer handle", method, ep.shown));
    CURL* easy = h->easy;
    Response resp;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");

    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, ep.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &resp.body);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (timeoutMillis > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMillis);
    if (form) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    auto waker = std::make_shared<Waker>(h->multi);
    std::function<bool()> unregister = ctx.AfterFunc([waker] { waker->Fire(); });
    std::optional<CURLcode> result;
    std::optional<Error> multiError;
    curl_multi_add_handle(h->multi, easy);
    while (!result && !waker->Fired()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc == CURLM_OK) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        if (result || waker->Fired()) break;
        mc = curl_multi_poll(h->multi, nullptr, 0, kPollMillis, nullptr);
      }
      if (mc != CURLM_OK) {
        multiError = Errorf("{} {:?}: {}", method, ep.shown, curl_multi_strerror(mc));
        break;
      }
    }
    unregister();
    waker->Detach();
    curl_multi_remove_handle(h->multi, easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_slist_free_all(headers);
    pool_.Put(std::move(h));

    if (multiError) return Fail(*multiError);
    if (Error err = ctx.Err()) return fail(err);
    if (!result) return fail(ErrCanceled());  // woken without an ended context: cannot happen
    if (*result == CURLE_OPERATION_TIMEDOUT && timeoutMillis > 0) {
      // The transfer's limit is the context's deadline, possibly on a clock
      // that has not reached it yet.
      return fail(ErrDeadlineExceeded());
    }
    if (*result != CURLE_OK) {
      std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(*result);
      while (!reason.empty() && reason.back() == '\n') reason.pop_back();
      if (osErrno != 0) {
        std::string sys = SystemReason(osErrno);
        if (!ContainsIgnoringCase(reason, sys)) reason += " (" + sys + ")";
      }
      return Fail(Errorf("{} {:?}: {}", method, ep.shown, reason));
    }
    return resp;
  }

  const std::string scheme_;
  const Endpoint query_;
  const Endpoint config_;
  HandlePool pool_;
};

}  // namespace

Result<std::shared_ptr<API>> NewClient(std::string_view address) {
  auto u = url::Parse(address);
  if (!u) return Fail(u.error());
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<API>(std::make_shared<Client>(*u));
}

}  // namespace diskmon::promext
