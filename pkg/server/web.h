// The service's HTTP endpoint:
//
//   GET /metrics              the Prometheus text exposition of the gatherer
//                             (gzip when the client accepts it)
//   GET /debug/pprof/:name    profiling endpoints (only when switched on)
//   GET /v1/cs                the current CS records, as a JSON list
//   GET /v1/health            one JSON row per disk (DeviceHealth)
//   GET /v1/fencing           the fencer's settings, ILL CSes and last
//                             decisions (fencing_json.h); only when a
//                             source of the fencer's state is given
//   GET /v1/explain           why each disk has its health (explain_json.h);
//                             only when a source of explanations is given
//
// /v1/cs, /v1/health and /v1/explain take the filter of cs_filter.h
// ("?id=1,2&node=...").
// They answer 200 with compact JSON and a newline, "null" for an empty
// list; any failure (a filter that does not decode, a stopped Monitor) is
// 500 with {"code":500,"message":"..."}. Anything else is answered by the
// router (redirects, 405, 404; see pkg/platform/http/router.h).
//
//   auto web = newWebServer(log.WithField("subsys", "web"), ":9988", registry, false,
//                           monitorCSProvider(mon));
//   std::jthread t([&] { web->Run(ctx); });  // "http: Server closed" after Stop
//   web->Stop(ctx);
//
// Answers built once per change. Run holds the Monitor's list of records,
// asked for again each time the Monitor tells a change of its store (a
// provider that tells no changes is asked every second, kRefreshPeriod), so
// that no request waits for the Monitor's task: requests select from the
// list held. The Monitor gives the same list until its records change, so an
// unchanged list costs a pointer comparison.
// The answers of /v1/cs and /v1/health without filters are encoded once per
// change of the list, by the first request that asks, and shared by all
// requests until the next change, in gzip form too (answer_cache.h); the
// health family of /metrics is kept encoded by its collector and compressed
// once per change (metrics_gzip.h); so is the answer of /v1/explain without
// filters (explain_json.h), let go at the next look at the records after its
// explanations changed. Before Run has read the records, and
// while the provider fails, requests ask the provider themselves.
//
// Handlers run concurrently on the HTTP server's handler threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/fencer/fencer.h"
#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/http/message.h"
#include "pkg/platform/http/router.h"
#include "pkg/platform/http/server.h"
#include "pkg/platform/log/logger.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/sync/mutex.h"
#include "pkg/server/answer_cache.h"
#include "pkg/server/cs_provider.h"
#include "pkg/server/explain_json.h"
#include "pkg/server/explain_provider.h"
#include "pkg/server/metrics_gzip.h"

namespace diskmon::server {

class webServer {
 public:
  // The fencer's state for /v1/fencing; safe to call from any thread.
  using fencingSource = std::function<fencer::State()>;

  webServer(log::Logger log, std::string listenAddress, std::shared_ptr<metrics::Gatherer> gatherer,
            bool pprofEnable, std::shared_ptr<server::csProvider> provider,
            fencingSource fencing = nullptr,
            std::shared_ptr<explanationProvider> explanations = nullptr);
  // Stops the HTTP server first: its handlers use the members below.
  ~webServer();
  webServer(const webServer&) = delete;
  webServer& operator=(const webServer&) = delete;

  // Logs "starting listen on <address>", then listens and serves until
  // Stop, meanwhile keeping the records behind the shared answers up to
  // date. Returns the listen error ("listen tcp 0.0.0.0:9988: bind: Address
  // already in use") or, after Stop, "http: Server closed". Only the
  // context's clock is used, for the refresh period.
  Error Run(const Context& ctx);

  // Closes the listener and idle connections and waits for requests in
  // progress until ctx ends (not at all when it has ended already).
  void Stop(const Context& ctx);

  // Serves one request without a socket.
  void ServeHTTPForTest(http::Request& req, http::Response& resp) const;
  // The bound address once Run listens (see http::Server::WaitListening).
  Result<std::string> WaitListeningForTest(const Context& ctx) const;
  // Called on Run's task after each look at the provider's records; set
  // before Run.
  std::function<void()> refreshedHookForTest;
  // The shared answers, for tests.
  answerCache& AnswersForTest() const { return answers; }
  explainAnswer& ExplainAnswersForTest() const { return explainAnswers; }

 private:
  void serveMetrics(http::Request& req, http::Response& resp) const;
  void getCSes(http::Request& req, http::Response& resp) const;
  void getHealth(http::Request& req, http::Response& resp) const;
  void getFencing(http::Request& req, http::Response& resp) const;
  void getExplain(http::Request& req, http::Response& resp) const;
  // getCSes and getHealth: the shared answer without a filter, else one
  // encoded from the selected records.
  void serveAnswer(http::Request& req, http::Response& resp, answerCache::Kind kind) const;
  // The records matcher accepts (all with none): from the held copy, or from
  // the provider when there is none.
  Result<csList> queryCSes(const http::Request& req,
                           std::shared_ptr<events::Matcher> matcher) const;
  // Compares the provider's records with the held copy.
  void refresh();
  // The latest explanations of the CSes among the records held (of all
  // while none are held): a CS the Monitor has removed is explained no more.
  // Made once per change of either.
  std::shared_ptr<const analyzer::explain::Set> currentExplanations() const;

  // Constant after construction.
  const log::Logger log;
  const std::string listenAddress;
  const std::shared_ptr<metrics::Gatherer> gatherer;
  std::unique_ptr<http::Server> httpSrv;
  http::Router router;
  const std::shared_ptr<server::csProvider> csProvider;
  const fencingSource fencing;
  const std::shared_ptr<explanationProvider> explanations;  // may be null
  Context refreshCtx = Context::Background();               // ends at Stop
  CancelFunc cancelRefresh;

  // Safe for concurrent use; written by Run's task and read by requests.
  mutable answerCache answers;
  mutable metricsGzip metricsGzipCache;
  mutable explainAnswer explainAnswers;

  // What currentExplanations made last, and from what.
  mutable sync::Mutex currentMu;
  mutable std::shared_ptr<const analyzer::explain::Set> currentFrom GUARDED_BY(currentMu);
  mutable std::shared_ptr<const csList> currentList GUARDED_BY(currentMu);
  mutable std::shared_ptr<const analyzer::explain::Set> current GUARDED_BY(currentMu);
};

// Makes the web server; starts nothing.
std::unique_ptr<webServer> newWebServer(
    log::Logger log, std::string listenAddress, std::shared_ptr<metrics::Gatherer> gatherer,
    bool pprofEnable, std::shared_ptr<csProvider> provider,
    webServer::fencingSource fencing = nullptr,
    std::shared_ptr<explanationProvider> explanations = nullptr);

// Answers 200 with Content-Type application/json and the JSON text
// followed by a newline.
void response(http::Response& resp, std::string json);

// Answers 500 with Content-Type application/json and
// {"code":500,"message":<err's text>} followed by a newline.
void error(http::Response& resp, const Error& err);

}  // namespace diskmon::server
