#include "pkg/platform/curl/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "pkg/platform/curl/multi_waker.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::curl {
namespace {

// The longest wait for network events; the context's end wakes it earlier.
constexpr int64_t kPollMillis = 1000;

using Steady = std::chrono::steady_clock;

// A limit in whole milliseconds, at least 1 (curl takes 0 as "no limit").
long Millis(Duration d) {
  return static_cast<long>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

std::string_view TrimHeaderText(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether a Content-Encoding value may be added to an answer's: identity,
// and gzip applied once.
bool IdentityOrGzip(std::string_view value, int* gzipLayers) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view coding = TrimHeaderText(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (coding.empty() || strconv::EqualFold(coding, "identity")) continue;
    if (!strconv::EqualFold(coding, "gzip") && !strconv::EqualFold(coding, "x-gzip")) return false;
    if (++*gzipLayers > 1) return false;
  }
  return true;
}

// The system's text for an errno value, starting in lower case as it reads
// inside a sentence ("connection refused").
std::string SystemReason(long osErrno) {
  char buf[256];
  std::string s = strerror_r(static_cast<int>(osErrno), buf, sizeof buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool ContainsFold(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (strconv::EqualFold(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// Bytes received so far (headers and body as they came over the wire).
curl_off_t Received(CURL* easy) {
  curl_off_t body = 0;
  long headers = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
  return body + headers;
}

BodyBuffers& FreshStrings() {
  static BodyBuffers buffers;
  return buffers;
}

}  // namespace

// One transfer: what its callbacks see and leave behind, and the loop that
// drives it.
class Transferring {
 public:
  Transferring(const Context& ctx, Handle& handle, const Request& req, const Options& options,
               BodyBuffers& buffers)
      : ctx_(ctx),
        multi_(static_cast<CURLM*>(handle.multi_)),
        easy_(static_cast<CURL*>(handle.easy_)),
        req_(req),
        options_(options),
        buffers_(buffers),
        name_(req.Name()) {}

  Result<Answer> Run();

 private:
  static size_t onBody(char* data, size_t size, size_t n, void* userdata);
  static size_t onHeader(char* data, size_t size, size_t n, void* userdata);

  void setOptions(curl_slist* headers);
  // Drives the transfer until it ends, the context ends or a limit passes.
  void drive();
  // Counts a body capacity of n bytes with the buffers; false (holdError_
  // set) when they refuse.
  bool hold(size_t n);
  Error fail(const Error& err) const { return Wrap(err, name_); }
  // The transfer's error once it is over; empty when it succeeded.
  Error outcome(long osErrno) const;

  // Constant for the transfer.
  const Context& ctx_;
  CURLM* const multi_;
  CURL* const easy_;
  const Request& req_;
  const Options& options_;
  BodyBuffers& buffers_;
  const std::string name_;
  const Steady::time_point start_ = Steady::now();
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Touched by the callbacks (on the calling thread, inside the loop).
  std::string body_;
  bool taken_ = false;  // body_ came from buffers_
  size_t headerBytes_ = 0;
  int gzipLayers_ = 0;                      // of the answer whose headers are being read
  std::optional<size_t> tooLarge_;          // the limit an answer passed
  std::optional<std::string> badEncoding_;  // a refused Content-Encoding value
  Error holdError_;
  // When the last hold ended: the time spent there is no silence of the
  // server's.
  std::optional<Steady::time_point> heldUntil_;

  // Left by the loop.
  std::optional<CURLcode> result_;
  Error limitError_;  // the idle or whole-request limit passed
  Error multiError_;  // libcurl's multi interface failed
};

bool Transferring::hold(size_t n) {
  holdError_ = buffers_.Hold(n);
  heldUntil_ = Steady::now();
  return !holdError_;
}

// Appends received (decoded) bytes, keeping the spare bytes beyond the end.
// Bytes past the limit are not kept: the transfer is aborted instead.
size_t Transferring::onBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transferring*>(userdata);
  std::string& body = t->body_;
  if (!t->taken_) {
    body = t->buffers_.Take();
    body.clear();
    t->taken_ = true;
    if (!t->hold(body.capacity())) return 0;
  }
  const size_t limit = t->options_.maxBodyBytes;
  const size_t len = size * n;
  if (len > limit - body.size()) {
    t->tooLarge_ = limit;
    return 0;  // fewer bytes than given: curl ends the transfer
  }
  const size_t spare = t->options_.spareBytes;
  const size_t need = body.size() + len + spare;
  if (body.capacity() < need) {
    const size_t capacity = std::min(std::max(need, 2 * body.capacity()), limit + spare);
    if (!t->hold(capacity)) return 0;
    body.reserve(capacity);
  }
  body.append(data, len);
  return len;
}

// Sees every header line of every answer (redirects included): counts them
// against the limit and, when only identity and gzip are taken, refuses
// other content encodings before any of the body is decoded.
size_t Transferring::onHeader(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transferring*>(userdata);
  const size_t len = size * n;
  t->headerBytes_ += len;
  if (t->options_.maxHeaderBytes && t->headerBytes_ > *t->options_.maxHeaderBytes) {
    t->tooLarge_ = *t->options_.maxHeaderBytes;
    return 0;
  }
  if (t->options_.encodings != Encodings::kIdentityOrGzip) return len;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->gzipLayers_ = 0;  // the status line of the next answer
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos ||
      !strconv::EqualFold(TrimHeaderText(line.substr(0, colon)), "content-encoding")) {
    return len;
  }
  const std::string_view value = TrimHeaderText(line.substr(colon + 1));
  if (!IdentityOrGzip(value, &t->gzipLayers_)) {
    t->badEncoding_ = std::string(value);
    return 0;
  }
  return len;
}

void Transferring::setOptions(curl_slist* headers) {
  curl_easy_reset(easy_);
  curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, options_.protocols.c_str());
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, options_.protocols.c_str());
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // Stays set when gzip is not asked for (the header list replaces the
  // header it derives), so that a gzip answer is still decoded.
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connectTimeout));
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
  if (req_.form) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.form->data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req_.form->size()));
  } else {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  }
}

// The idle and whole-request limits are kept here, in real time; curl keeps
// the connect limit.
void Transferring::drive() {
  Steady::time_point lastByte = start_;
  curl_off_t received = 0;
  auto waker = std::make_shared<MultiWaker>(multi_);
  std::function<bool()> unregister = ctx_.AfterFunc([waker] { waker->Fire(); });
  curl_multi_add_handle(multi_, easy_);
  while (!waker->Fired()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc == CURLM_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) result_ = msg->data.result;
      }
      if (result_ || waker->Fired()) break;
      const Steady::time_point now = Steady::now();
      if (const curl_off_t r = Received(easy_); r != received) {
        received = r;
        lastByte = now;
      }
      if (heldUntil_) lastByte = std::max(lastByte, *heldUntil_);
      Steady::time_point next = now + std::chrono::milliseconds(kPollMillis);
      if (const std::optional<Duration>& total = options_.requestTimeout) {
        if (now - start_ >= *total) {
          limitError_ = Errorf("{}: request not done within {}", name_, FormatDuration(*total));
          break;
        }
        next = std::min(next, start_ + *total);
      }
      if (const std::optional<Duration>& idle = options_.idleTimeout) {
        if (now - lastByte >= *idle) {
          limitError_ = Errorf("{}: nothing received for {}", name_, FormatDuration(*idle));
          break;
        }
        next = std::min(next, lastByte + *idle);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      mc = curl_multi_poll(multi_, nullptr, 0,
                           static_cast<int>(std::clamp<int64_t>(wait, 1, kPollMillis)), nullptr);
    }
    if (mc != CURLM_OK) {
      multiError_ = Errorf("{}: {}", name_, curl_multi_strerror(mc));
      break;
    }
  }
  unregister();
  waker->Detach();
  curl_multi_remove_handle(multi_, easy_);
}

Result<Answer> Transferring::Run() {
  if (Error err = ctx_.Err()) return Fail(fail(err));
  if (std::optional<TimePoint> deadline = ctx_.Deadline()) {
    // The context's end aborts the transfer; here only a deadline that has
    // passed on a clock whose timers have not fired yet is caught.
    if (*deadline <= ctx_.GetClock()->Now()) return Fail(fail(ErrDeadlineExceeded()));
  }
  if (multi_ == nullptr || easy_ == nullptr) {
    return Fail(Errorf("{}: cannot create a transfer handle", name_));
  }
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  if (!options_.askGzip) headers = curl_slist_append(headers, "Accept-Encoding: identity");
  setOptions(headers);
  drive();
  long osErrno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osErrno);
  Answer answer;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);

  if (Error err = outcome(osErrno)) {
    if (taken_) buffers_.Give(std::move(body_));
    return Fail(err);
  }
  answer.body = std::move(body_);
  return answer;
}

Error Transferring::outcome(long osErrno) const {
  if (multiError_) return multiError_;
  if (Error err = ctx_.Err()) {
    if (holdError_ && Is(holdError_, err)) return fail(holdError_);
    return fail(err);
  }
  if (limitError_) return limitError_;
  if (!result_) return fail(ErrCanceled());  // woken without an ended context: cannot happen
  if (badEncoding_) {
    return Errorf("{}: unsupported content encoding {}", name_, strconv::Quote(*badEncoding_));
  }
  if (tooLarge_)
    return Errorf("{}: answer larger than the limit of {}", name_, SizeText(*tooLarge_));
  if (holdError_) return fail(holdError_);
  if (*result_ == CURLE_OK) return {};
  std::string reason = errbuf_[0] ? errbuf_ : curl_easy_strerror(*result_);
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  if (*result_ == CURLE_OPERATION_TIMEDOUT) {
    // The only time limit curl keeps is the connect limit.
    return Errorf("{}: no connection within {} ({})", name_,
                  FormatDuration(options_.connectTimeout), reason);
  }
  // The system's reason is kept from the last failed connection attempt,
  // which may be an earlier address of the same name (::1 before 127.0.0.1
  // for "localhost") or an earlier transfer on this handle: it tells the
  // cause only when no connection was made.
  if (*result_ == CURLE_COULDNT_CONNECT && osErrno != 0) {
    const std::string sys = SystemReason(osErrno);
    if (!ContainsFold(reason, sys)) reason += " (" + sys + ")";
  }
  return Errorf("{}: {}", name_, reason);
}

Result<Answer> Transfer(const Context& ctx, Handle& handle, const Request& req,
                        const Options& options, BodyBuffers* buffers) {
  return Transferring(ctx, handle, req, options, buffers ? *buffers : FreshStrings()).Run();
}

Handle::Handle() {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

Handle::~Handle() {
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::string Request::Name() const {
  return fmt::format("{} {}", form ? "Post" : "Get", strconv::Quote(shown.empty() ? url : shown));
}

std::string SizeText(size_t n) {
  if (n >= (size_t{1} << 20) && n % (size_t{1} << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n >= (size_t{1} << 10) && n % (size_t{1} << 10) == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

}  // namespace diskmon::curl
