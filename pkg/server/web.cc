#include "pkg/server/web.h"

#include <algorithm>

#include "pkg/monitor/cs.h"
#include "pkg/platform/http/gzip.h"
#include "pkg/platform/http/pprof.h"
#include "pkg/platform/http/query.h"
#include "pkg/platform/json/writer.h"
#include "pkg/platform/metrics/text.h"
#include "pkg/server/cs_filter.h"
#include "pkg/server/device_health.h"
#include "pkg/server/fencing_json.h"

namespace diskmon::server {

namespace {

constexpr size_t kBodyLimit = 4 << 10;

// How far below the process's priority the HTTP threads run: while
// collection has work, serving gets about a tenth of a core it competes for
// (the scheduler's weights for nice 10 against 0), so that a flood of
// requests never delays a scrape; when collection is idle, serving gets
// every core.
constexpr int kServeNiceness = 10;

// How often the records behind the shared answers are compared with those
// of a provider that does not tell its changes: how long an answer may lag
// behind a scrape then.
constexpr Duration kRefreshPeriod = std::chrono::seconds(1);

// Answers from the records held apart from the Monitor: its Run task is never
// waited for by a request.
std::string encodeCSList(const csList& cses) {
  std::string out;
  json::Writer w(out);
  if (cses.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& cs : cses) {
      cs->AppendJSON(w);
      // Records of one cluster are alike: size the answer after the first.
      if (&cs == &cses.front()) out.reserve(out.size() * (cses.size() + 1) * 9 / 8);
    }
    w.EndArray();
  }
  out.push_back('\n');
  return out;
}

std::string encodeHealth(const csList& cses) {
  std::vector<DeviceHealth> rows = deviceHealthRows(cses);
  std::string out;
  // Rows take about 300 bytes; a little more when node names are long.
  out.reserve(rows.size() * 360 + 8);
  json::Writer w(out);
  if (rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const DeviceHealth& row : rows) row.AppendJSON(w);
    w.EndArray();
  }
  out.push_back('\n');
  return out;
}

// resp becomes the 200 answer with body's bytes, shared.
void sharedResponse(const http::Request& req, http::Response& resp, const http::SharedBody& body) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  body.Serve(req, resp);
}

}  // namespace

webServer::webServer(log::Logger log, std::string listenAddress,
                     std::shared_ptr<metrics::Gatherer> gatherer, bool pprofEnable,
                     std::shared_ptr<server::csProvider> provider, fencingSource fencing,
                     std::shared_ptr<explanationProvider> explanations)
    : log(std::move(log)),
      listenAddress(std::move(listenAddress)),
      gatherer(std::move(gatherer)),
      csProvider(std::move(provider)),
      fencing(std::move(fencing)),
      explanations(std::move(explanations)),
      answers({encodeCSList, encodeHealth}) {
  std::tie(refreshCtx, cancelRefresh) = WithCancel(Context::Background());
  router.GET("/metrics",
             [this](http::Request& req, http::Response& resp) { serveMetrics(req, resp); });
  if (pprofEnable) {
    router.GET("/debug/pprof/", http::pprof::Index);
    router.GET("/debug/pprof/:name", http::pprof::Serve);
  }
  router.GET("/v1/cs", [this](http::Request& req, http::Response& resp) { getCSes(req, resp); });
  router.GET("/v1/health",
             [this](http::Request& req, http::Response& resp) { getHealth(req, resp); });
  if (this->fencing) {
    router.GET("/v1/fencing",
               [this](http::Request& req, http::Response& resp) { getFencing(req, resp); });
  }
  if (this->explanations) {
    router.GET("/v1/explain",
               [this](http::Request& req, http::Response& resp) { getExplain(req, resp); });
  }
  // No route takes a body: a request body past a few KiB is refused with
  // 413 and its connection closed rather than held.
  httpSrv = std::make_unique<http::Server>(http::Server::Options{.address = this->listenAddress,
                                                                 .handler = router.AsHandler(),
                                                                 .bodyLimit = kBodyLimit,
                                                                 .niceness = kServeNiceness,
                                                                 .log = this->log});
}

webServer::~webServer() {
  cancelRefresh();
  httpSrv.reset();
}

Error webServer::Run(const Context& ctx) {
  log.Infof("starting listen on {}", listenAddress);
  if (Error err = httpSrv->Listen()) return err;
  if (Error err = httpSrv->Start()) return err;
  // Requests are served on the server's threads; this task keeps the
  // records behind the shared answers up to date until serving ends.
  if (std::optional<Chan<Unit>> changes = csProvider->Changes()) {
    // The provider tells each change of its records: no look without one.
    refresh();
    while (Select(Recv(httpSrv->Stopped()), Recv(*changes)) == 1) refresh();
  } else {
    const std::shared_ptr<Clock> clock = ctx.GetClock();
    const std::unique_ptr<Timer> ticker = clock->NewTicker(kRefreshPeriod);
    refresh();
    while (Select(Recv(httpSrv->Stopped()), Recv(ticker->C())) == 1) refresh();
  }
  answers.Clear();
  explainAnswers.Trim(nullptr);
  return httpSrv->ServeResult();
}

void webServer::refresh() {
  Result<std::shared_ptr<const csList>> cses = csProvider->GetAllCSes(refreshCtx);
  if (cses) {
    answers.Update(std::move(*cses));
  } else {
    // Requests ask the provider themselves and answer its error.
    answers.Clear();
  }
  if (explanations) explainAnswers.Trim(currentExplanations());
  if (refreshedHookForTest) refreshedHookForTest();
}

void webServer::Stop(const Context& ctx) {
  cancelRefresh();
  httpSrv->Shutdown(ctx);
}

void webServer::ServeHTTPForTest(http::Request& req, http::Response& resp) const {
  router.ServeHTTP(req, resp);
}

Result<std::string> webServer::WaitListeningForTest(const Context& ctx) const {
  return httpSrv->WaitListening(ctx);
}

void webServer::serveMetrics(http::Request& req, http::Response& resp) const {
  auto* text = dynamic_cast<metrics::TextGatherer*>(gatherer.get());
  if (text == nullptr) {
    Result<std::vector<prometheus::MetricFamily>> families = gatherer->Gather();
    if (!families) return http::WriteError(resp, families.error().Text(), 500);
    resp.headers.Set("Content-Type", metrics::kTextContentType);
    http::SetBodyMaybeGzip(req, resp, metrics::SerializeText(*families));
    return;
  }
  Result<std::vector<metrics::TextPart>> parts = text->GatherText();
  if (!parts) return http::WriteError(resp, parts.error().Text(), 500);
  resp.headers.Set("Content-Type", metrics::kTextContentType);
  if (http::AcceptsGzip(req)) {
    if (Result<std::string> z = metricsGzipCache.Join(*parts)) {
      resp.headers.Set("Content-Encoding", "gzip");
      resp.headers.Set("Vary", "Accept-Encoding");
      resp.body = std::move(*z);
      return;
    }
  }
  size_t n = 0;
  for (const metrics::TextPart& p : *parts) n += p.View().size();
  resp.body.reserve(n);
  for (const metrics::TextPart& p : *parts) resp.body += p.View();
}

Result<csList> webServer::queryCSes(const http::Request& req,
                                    std::shared_ptr<events::Matcher> matcher) const {
  std::shared_ptr<const csList> held = answers.Records();
  if (!held) return csProvider->GetCSes(req.ctx, std::move(matcher));
  if (!matcher) return *held;
  csList out;
  for (const auto& cs : *held) {
    if (matcher->Match(events::Event::Make(cs))) out.push_back(cs);
  }
  return out;
}

void webServer::serveAnswer(http::Request& req, http::Response& resp,
                            answerCache::Kind kind) const {
  Result<CSFilter> filter = decodeCSFilter(req.rawQuery);
  if (!filter) return error(resp, filter.error());
  std::shared_ptr<events::Matcher> matcher = filter->Matcher();
  if (!matcher) {
    if (auto body = answers.Answer(kind)) return sharedResponse(req, resp, *body);
  }
  auto cses = queryCSes(req, std::move(matcher));
  if (!cses) return error(resp, cses.error());
  // An answer in identity form is about as large as its share of the
  // records' shared answer: one that would not fit in the server's answer
  // budget is refused before it is built, so that clients that never read
  // their answers cost no encoding either.
  if (!http::AcceptsGzip(req)) {
    std::shared_ptr<const csList> held = answers.Records();
    if (held && !held->empty() && !cses->empty()) {
      if (auto whole = answers.Answer(kind)) {
        const size_t estimate = whole->Identity().size() / held->size() * cses->size();
        if (!req.AnswerFits(estimate)) {
          http::WriteError(resp, "503 Service Unavailable", 503);
          resp.headers.Set("Connection", "close");
          return;
        }
      }
    }
  }
  // Built for this request alone: the answer's own bytes, which the server
  // charges to its answer budget until they are sent.
  const bool list = kind == answerCache::kCSList;
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  http::SetBodyMaybeGzip(req, resp, list ? encodeCSList(*cses) : encodeHealth(*cses));
}

void webServer::getCSes(http::Request& req, http::Response& resp) const {
  serveAnswer(req, resp, answerCache::kCSList);
}

void webServer::getHealth(http::Request& req, http::Response& resp) const {
  serveAnswer(req, resp, answerCache::kHealth);
}

std::unique_ptr<webServer> newWebServer(log::Logger log, std::string listenAddress,
                                        std::shared_ptr<metrics::Gatherer> gatherer,
                                        bool pprofEnable, std::shared_ptr<csProvider> provider,
                                        webServer::fencingSource fencing,
                                        std::shared_ptr<explanationProvider> explanations) {
  return std::make_unique<webServer>(std::move(log), std::move(listenAddress), std::move(gatherer),
                                     pprofEnable, std::move(provider), std::move(fencing),
                                     std::move(explanations));
}

void webServer::getFencing(http::Request&, http::Response& resp) const {
  response(resp, encodeFencing(fencing()));
}

void webServer::getExplain(http::Request& req, http::Response& resp) const {
  Result<CSFilter> filter = decodeCSFilter(req.rawQuery);
  if (!filter) return error(resp, filter.error());
  std::shared_ptr<const analyzer::explain::Set> set = currentExplanations();
  if (filter->IDs.empty() && filter->Nodes.empty()) {
    return sharedResponse(req, resp, *explainAnswers.Answer(set));
  }
  // As for the other filtered answers: one that would not fit in the
  // server's answer budget is refused before it is built.
  if (!http::AcceptsGzip(req) && set->DeviceCount > 0) {
    if (auto whole = explainAnswers.Ready()) {
      const size_t estimate =
          whole->Identity().size() / set->DeviceCount * selectedDevices(*set, *filter);
      if (!req.AnswerFits(estimate)) {
        http::WriteError(resp, "503 Service Unavailable", 503);
        resp.headers.Set("Connection", "close");
        return;
      }
    }
  }
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  http::SetBodyMaybeGzip(req, resp, encodeExplanations(*set, *filter));
}

std::shared_ptr<const analyzer::explain::Set> webServer::currentExplanations() const {
  std::shared_ptr<const analyzer::explain::Set> latest = explanations->Explanations();
  std::shared_ptr<const csList> records = answers.Records();
  if (!records) return latest;
  sync::MutexLock lock(currentMu);
  if (latest != currentFrom || records != currentList) {
    std::vector<int64_t> ids;
    ids.reserve(records->size());
    for (const auto& cs : *records) ids.push_back(cs->ID);
    std::sort(ids.begin(), ids.end());
    current = analyzer::explain::OnlyCSes(latest, ids);
    currentFrom = std::move(latest);
    currentList = std::move(records);
  }
  return current;
}

void response(http::Response& resp, std::string json) {
  resp.status = 200;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = std::move(json);
  resp.body.push_back('\n');
}

void error(http::Response& resp, const Error& err) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("code").Int(500).Key("message").String(err.Text()).EndObject();
  out.push_back('\n');
  resp.status = 500;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = std::move(out);
}

}  // namespace diskmon::server
