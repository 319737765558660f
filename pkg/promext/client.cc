#include "pkg/promext/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/curl/transfer.h"
#include "pkg/platform/strconv/strconv.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/platform/url/url.h"
#include "pkg/promext/body_pool.h"
#include "pkg/promext/decode.h"
#include "pkg/promext/receive_budget.h"

namespace diskmon::promext {
namespace {

constexpr size_t kMaxIdleHandles = 16;
constexpr size_t kMaxBodyInError = 256;

// Idle transfer handles for reuse. Safe for concurrent use.
class HandlePool {
 public:
  std::unique_ptr<curl::Handle> Get() {
    {
      sync::MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<curl::Handle> h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<curl::Handle>();
  }

  void Put(std::unique_ptr<curl::Handle> h) {
    if (!h->Ok()) return;
    sync::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  sync::Mutex mu_;
  std::vector<std::unique_ptr<curl::Handle>> idle_ GUARDED_BY(mu_);
};

using Steady = std::chrono::steady_clock;

// Receive buffers from the pool the decoded answers give theirs back to,
// counted against the client's budget: a buffer is taken with the first
// bytes of the answer, not while the server is still working on it, so the
// pool keeps as many buffers as answers are received and decoded at once,
// not as queries are waiting.
class BudgetedBodies final : public curl::BodyBuffers {
 public:
  BudgetedBodies(ReceiveBudget& budget, const Context& ctx, Steady::time_point waitLimit)
      : share_(std::make_unique<ReceiveBudget::Share>(budget)),
        budgetLimit_(budget.Limit()),
        ctx_(ctx),
        waitLimit_(waitLimit) {}

  std::string Take() override { return AnswerBodies().Take(); }

  // Waits for room while waiting can help, until the request's end.
  Error Hold(size_t capacity) override {
    if (capacity <= share_->Held()) return {};
    switch (share_->Grow(capacity, ctx_, waitLimit_)) {
      case ReceiveBudget::Refusal::kNone:
        return {};
      case ReceiveBudget::Refusal::kNoRoom:
        return Error::New(noRoomText());
      case ReceiveBudget::Refusal::kCanceled:
        return Wrap(ctx_.Err(), noRoomText());
    }
    return Error::New(noRoomText());
  }

  void Give(std::string&& body) override { AnswerBodies().Give(std::move(body)); }

  // The body's part of the budget, given back once the answer is decoded.
  std::unique_ptr<ReceiveBudget::Share> TakeShare() { return std::move(share_); }

 private:
  std::string noRoomText() const {
    return fmt::format("no room within the limit of {} for answers received at once",
                       curl::SizeText(budgetLimit_));
  }

  std::unique_ptr<ReceiveBudget::Share> share_;
  const size_t budgetLimit_;
  const Context& ctx_;
  const Steady::time_point waitLimit_;
};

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
        transferOptions_{
            .protocols = "http,https",
            .connectTimeout = options.connectTimeout,
            .idleTimeout = options.idleTimeout,
            .requestTimeout = options.requestTimeout,
            .maxBodyBytes = options.maxAnswerBytes,
            .maxHeaderBytes = options.maxAnswerBytes,
            .encodings = curl::Encodings::kIdentityOrGzip,
            .askGzip =
                options.compression == Compression::kGzip ||
                (options.compression == Compression::kAuto && !IsLoopbackHost(base.Hostname())),
            // The JSON reader's padding, so the decoder does not have to
            // copy the body.
            .spareBytes = kBodyPadding,
        },
        scheme_(base.scheme),
        query_(MakeEndpoint(base, "/api/v1/query")),
        config_(MakeEndpoint(base, "/api/v1/status/config")),
        budget_(options.receiveBudget
                    ? options.receiveBudget
                    : std::make_shared<ReceiveBudget>(options.maxReceivingBytes)) {}

  Result<QueryResult> Query(const Context& ctx, std::string_view query) override {
    auto resp = roundTrip(ctx, query_, "query=" + FormEscape(query));
    if (!resp) return Fail(resp.error());
    if (Error err = checkStatus(*resp, "Post", query_)) return Fail(err);
    return DecodeQueryResponse(std::move(resp->body));
  }

  Result<std::string> Config(const Context& ctx) override {
    auto resp = roundTrip(ctx, config_, std::nullopt);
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
    std::string text = fmt::format("{} {}: server returned HTTP status {}", method,
                                   strconv::Quote(ep.shown), resp.status);
    if (!excerpt.empty()) text += ": " + excerpt;
    return Error::New(std::move(text));
  }

  // Sends the request (a form POST when form is given, else a GET) and
  // receives the whole answer.
  Result<Response> roundTrip(const Context& ctx, const Endpoint& ep,
                             std::optional<std::string> form) {
    const curl::Request req{.url = ep.url, .shown = ep.shown, .form = std::move(form)};
    if (scheme_ != "http" && scheme_ != "https") {
      // An ended context is told first, as for every request.
      if (Error err = ctx.Err()) return Fail(Wrap(err, req.Name()));
      return Fail(
          Errorf("{}: unsupported protocol scheme {}", req.Name(), strconv::Quote(scheme_)));
    }
    std::unique_ptr<curl::Handle> h = pool_.Get();
    BudgetedBodies bodies(*budget_, ctx, Steady::now() + options_.requestTimeout);
    Result<curl::Answer> answer = curl::Transfer(ctx, *h, req, transferOptions_, &bodies);
    pool_.Put(std::move(h));
    if (!answer) return Fail(answer.error());
    return Response{
        .status = answer->status, .body = std::move(answer->body), .share = bodies.TakeShare()};
  }

  const ClientOptions options_;
  const curl::Options transferOptions_;
  const std::string scheme_;
  const Endpoint query_;
  const Endpoint config_;
  const std::shared_ptr<ReceiveBudget> budget_;
  HandlePool pool_;
};

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (strconv::EqualFold(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<std::shared_ptr<API>> NewClient(std::string_view address, ClientOptions options) {
  auto u = url::Parse(address);
  if (!u) return Fail(u.error());
  return std::shared_ptr<API>(std::make_shared<Client>(*u, options));
}

}  // namespace diskmon::promext
