#include "pkg/promext/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/curl/multi_waker.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/url/url.h"
#include "pkg/promext/body_pool.h"
#include "pkg/promext/decode.h"
#include "pkg/promext/receive_budget.h"

namespace diskmon::promext {
namespace {

constexpr size_t kMaxIdleHandles = 16;
constexpr size_t kMaxBodyInError = 256;
// The longest curl_multi_poll wait; a cancellation wakes it earlier.
constexpr int64_t kPollMillis = 1000;

// A limit in whole milliseconds, at least 1 (curl takes 0 as "no limit").
long Millis(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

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
      sync::MutexLock lock(mu_);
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
    sync::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  sync::Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

using Steady = std::chrono::steady_clock;

// What the callbacks of one transfer see and leave behind.
struct Transfer {
  Transfer(size_t limit, ReceiveBudget& budget, const Context& ctx, Steady::time_point waitLimit)
      : limit(limit),
        share(std::make_unique<ReceiveBudget::Share>(budget)),
        ctx(ctx),
        waitLimit(waitLimit) {}
  ~Transfer() {
    if (pooled) AnswerBodies().Give(std::move(body));
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const size_t limit;  // of the body and, separately, of the headers
  // Taken from the pool with the first bytes of the answer, not while the
  // server is still working on it: the pool then keeps as many buffers as
  // answers are received and decoded at once, not as queries are waiting.
  std::string body;
  bool pooled = false;
  size_t headerBytes = 0;
  int gzipLayers = 0;  // of the answer whose headers are being read
  bool tooLarge = false;
  std::optional<std::string> badEncoding;  // a refused Content-Encoding value

  // The body's capacity counted against the client's budget.
  std::unique_ptr<ReceiveBudget::Share> share;
  const Context& ctx;
  const Steady::time_point waitLimit;  // of a wait for room: the request's end
  ReceiveBudget::Refusal refused = ReceiveBudget::Refusal::kNone;
  // When the last wait for room ended: the time spent waiting is no silence
  // of the server's.
  std::optional<Steady::time_point> waitedUntil;

  // Counts a body capacity of n bytes; false (refused set) when there is
  // no room.
  bool Hold(size_t n) {
    if (n <= share->Held()) return true;
    const Steady::time_point start = Steady::now();
    refused = share->Grow(n, ctx, waitLimit);
    if (refused != ReceiveBudget::Refusal::kNone) return false;
    if (const Steady::time_point now = Steady::now(); now != start) waitedUntil = now;
    return true;
  }
};

// Appends received (decoded) bytes, keeping room for the JSON reader's
// padding so the decoder does not have to copy the body. Bytes past the
// limit are not kept: the transfer is aborted instead.
size_t WriteBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string& body = t->body;
  if (!t->pooled) {
    body = AnswerBodies().Take();
    t->pooled = true;
    if (!t->Hold(body.capacity())) return 0;
  }
  const size_t len = size * n;
  if (len > t->limit - body.size()) {
    t->tooLarge = true;
    return 0;  // fewer bytes than given: curl ends the transfer
  }
  const size_t need = body.size() + len + kBodyPadding;
  if (body.capacity() < need) {
    const size_t capacity = std::min(std::max(need, 2 * body.capacity()), t->limit + kBodyPadding);
    if (!t->Hold(capacity)) return 0;
    body.reserve(capacity);
  }
  body.append(data, len);
  return len;
}

std::string_view TrimHeaderText(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a Content-Encoding value may be added to an answer's: identity,
// and gzip applied once ("x-gzip" is its old name).
bool AcceptEncoding(std::string_view value, int* gzipLayers) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view coding = TrimHeaderText(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (coding.empty() || EqualFold(coding, "identity")) continue;
    if (!EqualFold(coding, "gzip") && !EqualFold(coding, "x-gzip")) return false;
    if (++*gzipLayers > 1) return false;
  }
  return true;
}

// Sees every header line of every answer (redirects included): counts them
// against the limit and refuses content encodings other than identity and
// gzip before any of the body is decoded.
size_t OnHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  t->headerBytes += len;
  if (t->headerBytes > t->limit) {
    t->tooLarge = true;
    return 0;
  }
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->gzipLayers = 0;  // the status line of the next answer
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos ||
      !EqualFold(TrimHeaderText(line.substr(0, colon)), "content-encoding")) {
    return len;
  }
  const std::string_view value = TrimHeaderText(line.substr(colon + 1));
  if (!AcceptEncoding(value, &t->gzipLayers)) {
    t->badEncoding = std::string(value);
    return 0;
  }
  return len;
}

// "256 MiB", "64 KiB", "1000 bytes".
std::string SizeText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (size_t{1} << 10) && n % (size_t{1} << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

// Bytes received so far (headers and body as they came over the wire).
curl_off_t Received(CURL* easy) {
  curl_off_t body = 0;
  long headers = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
  return body + headers;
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
  // The body's part of the budget, given back once the answer is decoded.
  std::unique_ptr<ReceiveBudget::Share> share;
};

class Client final : public API {
 public:
  Client(const url::URL& base, const ClientOptions& options)
      : options_(options),
        askGzip_(options.compression == Compression::kGzip ||
                 (options.compression == Compression::kAuto && !IsLoopbackHost(base.Hostname()))),
        scheme_(base.scheme),
        query_(MakeEndpoint(base, "/api/v1/query")),
        config_(MakeEndpoint(base, "/api/v1/status/config")),
        budget_(options.receiveBudget
                    ? options.receiveBudget
                    : std::make_shared<ReceiveBudget>(options.maxReceivingBytes)) {}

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

    if (std::optional<TimePoint> deadline = ctx.Deadline()) {
      // The context's end aborts the transfer; here only a deadline that
      // has passed on a clock whose timers have not fired yet is caught.
      if (*deadline <= ctx.GetClock()->Now()) return fail(ErrDeadlineExceeded());
    }

    std::unique_ptr<Handle> h = pool_.Get();
    if (!h) return Fail(Errorf("{} {:?}: cannot create a transfer handle", method, ep.shown));
    CURL* easy = h->easy;
    // The idle and whole-request limits are kept here, in real time, while
    // the transfer is driven; curl keeps the connect limit.
    const Steady::time_point start = Steady::now();
    Transfer t(options_.maxAnswerBytes, *budget_, ctx, start + options_.requestTimeout);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    // Replaces the header curl derives from CURLOPT_ACCEPT_ENCODING, which
    // stays set so that a gzip answer is still decoded.
    if (!askGzip_) headers = curl_slist_append(headers, "Accept-Encoding: identity");

    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, ep.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connectTimeout));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    if (form) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, form->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    Steady::time_point lastByte = start;
    curl_off_t received = 0;
    std::optional<Error> limitError;

    auto waker = std::make_shared<curl::MultiWaker>(h->multi);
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
        const Steady::time_point now = Steady::now();
        if (const curl_off_t r = Received(easy); r != received) {
          received = r;
          lastByte = now;
        }
        if (t.waitedUntil) lastByte = std::max(lastByte, *t.waitedUntil);
        if (now - start >= options_.requestTimeout) {
          limitError = Errorf("{} {:?}: request not done within {}", method, ep.shown,
                              FormatDuration(options_.requestTimeout));
          break;
        }
        if (now - lastByte >= options_.idleTimeout) {
          limitError = Errorf("{} {:?}: nothing received for {}", method, ep.shown,
                              FormatDuration(options_.idleTimeout));
          break;
        }
        const Steady::time_point next =
            std::min(start + options_.requestTimeout, lastByte + options_.idleTimeout);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        mc = curl_multi_poll(h->multi, nullptr, 0,
                             static_cast<int>(std::clamp<int64_t>(wait, 1, kPollMillis)), nullptr);
      }
      if (mc != CURLM_OK) {
        multiError = Errorf("{} {:?}: {}", method, ep.shown, curl_multi_strerror(mc));
        break;
      }
    }
    unregister();
    waker->Detach();
    curl_multi_remove_handle(h->multi, easy);
    Response resp;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &resp.status);
    long osErrno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_slist_free_all(headers);
    pool_.Put(std::move(h));

    const std::string budgetText =
        fmt::format("{} {:?}: no room within the limit of {} for answers received at once", method,
                    ep.shown, SizeText(budget_->Limit()));
    if (multiError) return Fail(*multiError);
    if (Error err = ctx.Err()) {
      if (t.refused == ReceiveBudget::Refusal::kCanceled) return Fail(Wrap(err, budgetText));
      return fail(err);
    }
    if (limitError) return Fail(*limitError);
    if (!result) return fail(ErrCanceled());  // woken without an ended context: cannot happen
    if (t.badEncoding) {
      return Fail(
          Errorf("{} {:?}: unsupported content encoding {:?}", method, ep.shown, *t.badEncoding));
    }
    if (t.tooLarge) {
      return Fail(Errorf("{} {:?}: answer larger than the limit of {}", method, ep.shown,
                         SizeText(options_.maxAnswerBytes)));
    }
    if (t.refused != ReceiveBudget::Refusal::kNone) return Fail(Error::New(budgetText));
    if (*result != CURLE_OK) {
      std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(*result);
      while (!reason.empty() && reason.back() == '\n') reason.pop_back();
      if (*result == CURLE_OPERATION_TIMEDOUT) {
        // The only time limit curl keeps is the connect limit.
        return Fail(Errorf("{} {:?}: no connection within {} ({})", method, ep.shown,
                           FormatDuration(options_.connectTimeout), reason));
      }
      // The system's reason is kept from the last failed connection
      // attempt, which may be an earlier address of the same name (::1
      // before 127.0.0.1 for "localhost") or an earlier request on this
      // handle: it tells the cause only when no connection was made.
      if (*result == CURLE_COULDNT_CONNECT && osErrno != 0) {
        std::string sys = SystemReason(osErrno);
        if (!ContainsIgnoringCase(reason, sys)) reason += " (" + sys + ")";
      }
      return Fail(Errorf("{} {:?}: {}", method, ep.shown, reason));
    }
    resp.body = std::move(t.body);
    resp.share = std::move(t.share);
    return resp;
  }

  const ClientOptions options_;
  const bool askGzip_;
  const std::string scheme_;
  const Endpoint query_;
  const Endpoint config_;
  const std::shared_ptr<ReceiveBudget> budget_;
  HandlePool pool_;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<std::shared_ptr<API>> NewClient(std::string_view address, ClientOptions options) {
  auto u = url::Parse(address);
  if (!u) return Fail(u.error());
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<API>(std::make_shared<Client>(*u, options));
}

}  // namespace diskmon::promext
