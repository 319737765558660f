// An in-process stand-in for a Prometheus server, for tests.
//
//   auto prom = promtest::FakePrometheus::Start();
//   ASSERT_TRUE(prom) << prom.error().Text();
//   (*prom)->SetQuery("up", promtest::Answer::Vector({{{{"job", "a"}}, "1"}}));
//   (*prom)->SetConfigYAML("global:\n  scrape_interval: 15s\n");
//   auto api = promext::NewClient((*prom)->Address());
//   ...
//   EXPECT_THAT((*prom)->Queries(), ElementsAre("up"));
//
// It listens on 127.0.0.1 on a port of its own and speaks just enough
// HTTP/1.1 (keep-alive, Content-Length bodies, gzip answers) for the API
// client. /api/v1/query answers the canned Answer set for the exact query
// text (read from a form-encoded POST body or a GET query string), or the
// default answer (an empty vector) for any other text; /api/v1/status/config
// answers the config Answer. Other paths get 404. Every query text received
// is recorded in arrival order.
//
// An Answer can also close the connection without a reply or hang: a hanging
// request is held until the client goes away or the fake stops. To try the
// client's limits an Answer can stall after half its body, trickle its body
// byte by byte, come in a content encoding of its own, or be an endless gzip
// stream of zeros (a "gzip bomb"). An Answer can be cut off after half its
// body (the connection closes), or held back before its last byte until the
// test opens the gates (OpenGates), so that a client is known to be in the
// middle of receiving it. All methods
// are safe to call from any thread while requests are served. Destruction
// stops the server: it closes the listener and every connection and joins
// all of its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/platform/error/error.h"
#include "pkg/platform/sync/mutex.h"

namespace diskmon::promext::promtest {

using LabelList = std::vector<std::pair<std::string, std::string>>;

// One sample of a canned vector: its labels and its value text as Prometheus
// writes it ("1.5", "NaN", "+Inf", "-Inf").
struct SampleSpec {
  LabelList labels;
  std::string value;
};

// JSON builders of answer bodies. Texts are escaped as JSON requires.
std::string VectorJSON(const std::vector<SampleSpec>& samples,
                       const std::vector<std::string>& warnings = {});
// A matrix with one series per entry, each with the single point [1, value].
std::string MatrixJSON(const std::vector<SampleSpec>& series);
std::string ScalarJSON(std::string_view value);
std::string StringJSON(std::string_view value);
std::string ErrorJSON(std::string_view errorType, std::string_view error);
std::string ConfigJSON(std::string_view yaml);
// A JSON string literal.
std::string QuoteJSON(std::string_view s);

// What the fake does with one request.
struct Answer {
  enum class Kind {
    kReply,       // send status and body
    kClose,       // close the connection without replying
    kHang,        // hold the request until the client leaves or the fake stops
    kStall,       // send the head and half the body, then hang
    kTrickle,     // send the head, then the body one byte every trickleEvery
    kGzipStream,  // an endless gzip body of zeros, until the client leaves
    kCut,         // send the head and half the body, then close the connection
    kGated,       // send all but the last byte, then wait for OpenGates
  };
  Kind kind = Kind::kReply;
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When set, the body is sent as it is under this Content-Encoding.
  std::string contentEncoding;
  std::chrono::milliseconds trickleEvery{0};

  static Answer JSON(std::string body, int status = 200);
  static Answer Vector(const std::vector<SampleSpec>& samples,
                       const std::vector<std::string>& warnings = {});
  // An API error envelope; Prometheus sends bad_data with 400.
  static Answer APIError(std::string_view errorType, std::string_view error, int status = 400);
  // A plain-text reply with the given status.
  static Answer Text(int status, std::string body);
  static Answer Config(std::string_view yaml);
  static Answer Close();
  static Answer Hang();
  static Answer Stall(Answer full);
  static Answer Trickle(Answer full, std::chrono::milliseconds every);
  static Answer Encoded(std::string contentEncoding, std::string body);
  static Answer GzipStream();
  static Answer Cut(Answer full);
  static Answer Gated(Answer full);
};

// One request as the fake received it.
struct Request {
  std::string method;
  std::string path;
  // Form parameters from the query string and a form-encoded body, decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
};

class FakePrometheus {
 public:
  struct Options {
    // Served paths start with this ("/prom" serves "/prom/api/v1/query").
    std::string pathPrefix;
    // Compress replies with gzip when the request accepts it.
    bool gzip = true;
  };

  static Result<std::unique_ptr<FakePrometheus>> Start();
  static Result<std::unique_ptr<FakePrometheus>> Start(Options options);
  ~FakePrometheus();
  FakePrometheus(const FakePrometheus&) = delete;
  FakePrometheus& operator=(const FakePrometheus&) = delete;

  // "http://127.0.0.1:<port><pathPrefix>".
  std::string Address() const;
  uint16_t Port() const { return port_; }

  // The answer to the query with exactly this text.
  void SetQuery(std::string query, Answer answer);
  // The answer to any query without one of its own.
  void SetDefaultQuery(Answer answer);
  void SetConfig(Answer answer);
  void SetConfigYAML(std::string_view yaml) { SetConfig(Answer::Config(yaml)); }

  // Every query text received, in arrival order.
  std::vector<std::string> Queries() const;
  // Every request received on a served path, in arrival order.
  std::vector<Request> Requests() const;
  int ConfigRequests() const;
  // Replies that went out gzip compressed.
  int GzipReplies() const;
  // Requests being held by a hanging answer now.
  int Hanging() const;
  // Endless answers that ended because the client went away.
  int AbandonedStreams() const;
  // Blocks (real time, at most limit) until at least n endless answers were
  // abandoned by their clients.
  bool WaitForAbandonedStreams(int n,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Gated answers waiting for their last byte now.
  int Gated() const;
  // Blocks (real time, at most limit) until at least n gated answers wait.
  bool WaitForGated(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lets every gated answer, present and future, send its last byte.
  void OpenGates();
  // Blocks (real time, at most limit) until at least n requests hang.
  bool WaitForHanging(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks (real time, at most limit) until at least n config requests came.
  bool WaitForConfigRequests(int n,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  FakePrometheus(Options options, int listenFd, int stopFd, uint16_t port);

  struct Conn {
    int fd = -1;
    bool done = false;  // guarded by connsMu_
    std::jthread thread;
  };

  void acceptLoop();
  void serve(Conn* conn);
  // Reads the next request from fd (buf keeps bytes read ahead); false when
  // the connection is to be closed.
  bool readRequest(int fd, std::string* buf, Request* req, bool* keepAlive);
  // Handles one request; false when the connection is to be closed.
  bool handle(int fd, const Request& req, bool keepAlive);
  Answer answerFor(const Request& req);
  bool hang(int fd);
  bool reply(int fd, const Request& req, const Answer& a, bool keepAlive);
  // The reply's bytes; *headSize is set to the size of its head.
  std::string render(const Request& req, const Answer& a, bool keepAlive, size_t* headSize);
  bool stall(int fd, const Request& req, const Answer& a);
  bool trickle(int fd, const Request& req, const Answer& a);
  bool streamGzip(int fd);
  bool cut(int fd, const Request& req, const Answer& a);
  bool gated(int fd, const Request& req, const Answer& a);
  bool stopped() const;
  void notify();

  // Constant after construction.
  const Options options_;
  const int listenFd_;
  const int stopFd_;  // an eventfd, readable once the fake stops
  const uint16_t port_;

  mutable sync::Mutex mu_;
  mutable sync::CondVar cv_;  // a request was recorded or started hanging
  std::map<std::string, Answer> queries_ GUARDED_BY(mu_);
  Answer defaultQuery_ GUARDED_BY(mu_);
  Answer config_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<std::string> queryTexts_ GUARDED_BY(mu_);
  int configRequests_ GUARDED_BY(mu_) = 0;
  int gzipReplies_ GUARDED_BY(mu_) = 0;
  int hanging_ GUARDED_BY(mu_) = 0;
  int abandonedStreams_ GUARDED_BY(mu_) = 0;
  int gated_ GUARDED_BY(mu_) = 0;
  bool gatesOpen_ GUARDED_BY(mu_) = false;

  sync::Mutex connsMu_;
  // Finished ones are reaped by the accept loop.
  std::list<Conn> conns_ GUARDED_BY(connsMu_);

  std::jthread acceptThread_;
};

}  // namespace diskmon::promext::promtest
