// The service's HTTP endpoint:
//
//   GET /metrics              the Prometheus text exposition of the gatherer
//                             (gzip when the client accepts it)
//   GET /debug/pprof/:name    profiling endpoints (only when switched on)
//   GET /v1/cs                the current CS records, as a JSON list
//   GET /v1/health            one JSON row per disk (DeviceHealth)
//
// /v1/cs and /v1/health take the filter of cs_filter.h ("?id=1,2&node=...").
// They answer 200 with compact JSON and a newline, "null" for an empty
// list; any failure (a filter that does not decode, a stopped Monitor) is
// 500 with {"code":500,"message":"..."}. Anything else is answered by the
// router (redirects, 405, 404; see pkg/platform/http/router.h).
//
//   auto web = newWebServer(log.WithField("subsys", "web"), ":9988", registry, false,
//                           monitorCSProvider(mon));
//   std::jthread t([&] { (*web)->Run(ctx); });  // "http: Server closed" after Stop
//   (*web)->Stop(ctx);
//
// Handlers run concurrently on the HTTP server's handler threads; the web
// server holds no mutable state of its own.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/http/message.h"
#include "pkg/platform/http/router.h"
#include "pkg/platform/http/server.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/server/cs_provider.h"

namespace diskmon::server {

class webServer {
 public:
  webServer(log::Logger log, std::string listenAddress, std::shared_ptr<metrics::Gatherer> gatherer,
            bool pprofEnable, std::shared_ptr<server::csProvider> provider);
  // Stops the HTTP server first: its handlers use the members below.
  ~webServer();
  webServer(const webServer&) = delete;
  webServer& operator=(const webServer&) = delete;

  // Logs "starting listen on <address>", then listens and serves until
  // Stop. Returns the listen error ("listen tcp 0.0.0.0:9988: bind: Address
  // already in use") or, after Stop, "http: Server closed". The context is
  // not consulted.
  Error Run(const Context& ctx);

  // Closes the listener and idle connections and waits for requests in
  // progress until ctx ends (not at all when it has ended already).
  void Stop(const Context& ctx);

  // Serves one request without a socket.
  void ServeHTTPForTest(http::Request& req, http::Response& resp) const;
  // The bound address once Run listens (see http::Server::WaitListening).
  Result<std::string> WaitListeningForTest(const Context& ctx) const;

 private:
  void serveMetrics(http::Request& req, http::Response& resp) const;
  void getCSes(http::Request& req, http::Response& resp) const;
  void getHealth(http::Request& req, http::Response& resp) const;
  // Decodes the request's filter and asks the provider.
  Result<std::vector<std::shared_ptr<const monitor::CS>>> queryCSes(const http::Request& req) const;

  // Constant after construction.
  const log::Logger log;
  const std::string listenAddress;
  const std::shared_ptr<metrics::Gatherer> gatherer;
  std::unique_ptr<http::Server> httpSrv;
  http::Router router;
  const std::shared_ptr<server::csProvider> csProvider;
};

// Makes the web server; starts nothing. Never fails.
Result<std::unique_ptr<webServer>> newWebServer(log::Logger log, std::string listenAddress,
                                                std::shared_ptr<metrics::Gatherer> gatherer,
                                                bool pprofEnable,
                                                std::shared_ptr<csProvider> provider);

// Answers 200 with Content-Type application/json and the JSON text
// followed by a newline.
void response(http::Response& resp, std::string json);

// Answers 500 with Content-Type application/json and
// {"code":500,"message":<err's text>} followed by a newline.
void error(http::Response& resp, const Error& err);

}  // namespace diskmon::server
