#include "pkg/server/web.h"

#include "pkg/monitor/cs.h"
#include "pkg/platform/http/gzip.h"
#include "pkg/platform/http/pprof.h"
#include "pkg/platform/http/query.h"
#include "pkg/platform/json/writer.h"
#include "pkg/platform/metrics/text.h"
#include "pkg/server/cs_filter.h"
#include "pkg/server/device_health.h"

namespace diskmon::server {

namespace {

constexpr size_t kBodyLimit = 4 << 10;

}  // namespace

webServer::webServer(log::Logger log, std::string listenAddress,
                     std::shared_ptr<metrics::Gatherer> gatherer, bool pprofEnable,
                     std::shared_ptr<server::csProvider> provider)
    : log(std::move(log)),
      listenAddress(std::move(listenAddress)),
      gatherer(std::move(gatherer)),
      csProvider(std::move(provider)) {
  router.GET("/metrics",
             [this](http::Request& req, http::Response& resp) { serveMetrics(req, resp); });
  if (pprofEnable) router.GET("/debug/pprof/:name", http::pprof::Serve);
  router.GET("/v1/cs", [this](http::Request& req, http::Response& resp) { getCSes(req, resp); });
  router.GET("/v1/health",
             [this](http::Request& req, http::Response& resp) { getHealth(req, resp); });
  // No route takes a body: a request body past a few KiB is refused with
  // 413 and its connection closed rather than held.
  httpSrv = std::make_unique<http::Server>(http::Server::Options{.address = this->listenAddress,
                                                                 .handler = router.AsHandler(),
                                                                 .bodyLimit = kBodyLimit,
                                                                 .log = this->log});
}

webServer::~webServer() { httpSrv.reset(); }

Error webServer::Run(const Context&) {
  log.Infof("starting listen on {}", listenAddress);
  return httpSrv->ListenAndServe();
}

void webServer::Stop(const Context& ctx) { httpSrv->Shutdown(ctx); }

void webServer::ServeHTTPForTest(http::Request& req, http::Response& resp) const {
  router.ServeHTTP(req, resp);
}

Result<std::string> webServer::WaitListeningForTest(const Context& ctx) const {
  return httpSrv->WaitListening(ctx);
}

void webServer::serveMetrics(http::Request& req, http::Response& resp) const {
  Result<std::vector<prometheus::MetricFamily>> families = gatherer->Gather();
  if (!families) {
    http::WriteError(resp, families.error().Text(), 500);
    return;
  }
  resp.headers.Set("Content-Type", metrics::kTextContentType);
  http::SetBodyMaybeGzip(req, resp, metrics::SerializeText(*families));
}

Result<std::vector<std::shared_ptr<const monitor::CS>>> webServer::queryCSes(
    const http::Request& req) const {
  Result<CSFilter> filter = decodeCSFilter(req.rawQuery);
  if (!filter) return Fail(filter.error());
  return csProvider->GetCSes(req.ctx, filter->Matcher());
}

void webServer::getCSes(http::Request& req, http::Response& resp) const {
  auto cses = queryCSes(req);
  if (!cses) return error(resp, cses.error());
  std::string out;
  json::Writer w(out);
  if (cses->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& cs : *cses) {
      cs->AppendJSON(w);
      // Records of one cluster are alike: size the answer after the first.
      if (&cs == &cses->front()) out.reserve(out.size() * (cses->size() + 1) * 9 / 8);
    }
    w.EndArray();
  }
  response(resp, std::move(out));
}

void webServer::getHealth(http::Request& req, http::Response& resp) const {
  auto cses = queryCSes(req);
  if (!cses) return error(resp, cses.error());
  std::vector<DeviceHealth> rows = deviceHealthRows(*cses);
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
  response(resp, std::move(out));
}

Result<std::unique_ptr<webServer>> newWebServer(log::Logger log, std::string listenAddress,
                                                std::shared_ptr<metrics::Gatherer> gatherer,
                                                bool pprofEnable,
                                                std::shared_ptr<csProvider> provider) {
  return std::make_unique<webServer>(std::move(log), std::move(listenAddress), std::move(gatherer),
                                     pprofEnable, std::move(provider));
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
