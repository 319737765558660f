/*
 * Defines the sidecar command, which runs the monitoring service until it is stopped.
 * sidecarCommand declares the flags and hooks up two steps that share one logger: setupLogging
 * replaces the logger from the flags, then sidecar builds the metrics registry and the settings,
 * and runs the server. Flags are read back by their names as text, so a name must be the same
 * where it is declared and where it is read. The value of dc.name reaches the log path, the metric
 * labels and the server settings.
 */
#include "cmd/dravik-disks-monitor/sidecar.h"

#include "buildvar/buildvar.h"
#include "cmd/dravik-disks-monitor/app.h"
#include "cmd/dravik-disks-monitor/flag_duration.h"
#include "cmd/dravik-disks-monitor/flag_enum.h"
#include "cmd/dravik-disks-monitor/flag_url.h"
#include "pkg/platform/cli/exit_error.h"
#include "pkg/platform/log/formatter.h"
#include "pkg/platform/metrics/process_collector.h"
#include "pkg/platform/metrics/registry.h"
#include "pkg/platform/metrics/runtime_collector.h"
#include "pkg/platform/metrics/wrap.h"
#include "pkg/platform/rotate/writer.h"
#include "pkg/server/server.h"

namespace diskmon::cmd {
namespace {

// These are the values the flag admits, and the help text lists them too. setupLogging hands the
// chosen one to log::ParseLevel, so a name added here must be known there as well.
const std::vector<std::string> kLevels = {"panic", "fatal", "error", "warn",
                                          "info",  "debug", "trace"};
const std::vector<std::string> kFormatters = {"text", "json"};

// 524,288,000 bytes. The first factor is 64 bits wide, so the product is too; with plain int, a
// factor of 5000 would overflow.
constexpr int64_t kLogMaxSize = int64_t{500} * 1024 * 1024;
constexpr int kLogMaxBackups = 3;

// The lambda holds its own copies of allowed and def, because it can run after this function has
// returned, and builds a new value on each call.
cli::Flag enumFlag(std::string name, const std::vector<std::string>& allowed, std::string def,
                   std::string what) {
  return cli::Flag::Custom(
      std::move(name), [allowed, def] { return std::make_unique<enumValue>(allowed, def); },
      what + ": " + JoinAllowed(allowed));
}

}  // namespace

// setupLogging also reads log.stdout and dc.name, which are not in this list; a command that uses
// both functions has to declare those two itself, as sidecarCommand does.
std::vector<cli::Flag> logFlags() {
  return {
      enumFlag("log.level", kLevels, "debug", "log level"),
      enumFlag("log.formatter", kFormatters, "text", "log formatter"),
      cli::Flag::Text("log.file", "disks-monitor.log", "log filename"),
      cli::Flag::Text("log.dir", "/var/log/disks-monitor", "log directory"),
  };
}

// The new logger is built in full on the side and assigned at the end, so an error on the way
// leaves the caller's logger as it was.
Error setupLogging(cli::CommandContext& c, log::Logger& logger) {
  auto level = log::ParseLevel(c.String("log.level"));
  if (!level) return Wrap(level.error(), "log.ParseLevel");

  std::shared_ptr<const log::Formatter> formatter;
  const std::string name = c.String("log.formatter");
  if (name == "json") {
    formatter = std::make_shared<log::JSONFormatter>();
  } else if (name == "text") {
    formatter = std::make_shared<log::TextFormatter>();
  } else {
    // A name added to kFormatters ends here until it gets a branch above.
    return Error::New("unsupported log formatter");
  }

  log::Logger fresh;
  fresh.SetLevel(*level);
  fresh.SetFormatter(formatter);
  // With the default flags and dc.name "dc1" the file is
  // /var/log/disks-monitor/dc1/disks-monitor.log. An empty dc.name leaves two slashes in a row,
  // which the system reads as one. Without a call to SetOutput the logger keeps its default
  // output.
  if (!c.Bool("log.stdout")) {
    fresh.SetOutput(std::make_shared<rotate::Writer>(rotate::Options{
        .filename = c.String("log.dir") + "/" + c.String("dc.name") + "/" + c.String("log.file"),
        .max_size_bytes = kLogMaxSize,
        .max_backups = kLogMaxBackups,
        .compress = true,
        .now = nullptr,
        .on_background_error = nullptr,
    }));
  }
  logger = fresh;
  return {};
}

Error sidecar(cli::CommandContext& c, const log::Logger& logger) {
  auto registry = std::make_shared<metrics::Registry>();
  const std::string dc = c.String("dc.name");
  // Metrics are registered through registerer but gathered from registry. With a dc.name the
  // wrapper adds the dc label and passes them on to the same registry; without one, both are the
  // same object, and no empty label appears.
  std::shared_ptr<metrics::Registerer> registerer = registry;
  if (!dc.empty()) registerer = metrics::WrapRegistererWith({{"dc", dc}}, registry);

  if (Error err = registerer->Register(std::make_shared<metrics::ProcessCollector>())) {
    return Wrap(err, "metrics.Registerer.Register");
  }
  if (Error err = registerer->Register(std::make_shared<metrics::RuntimeCollector>())) {
    return Wrap(err, "metrics.Registerer.Register");
  }

  const auto* prom = c.Flags().ValueAs<urlValue>("prometheus.address");
  // A copy, so the password set below does not enter the flag's own value.
  url::URL promURL = prom ? prom->Value : url::URL{};
  // Read once, here: the password then lives only in the client's copy of
  // the URL, and every text that shows the URL masks it.
  if (const std::string file = c.String("prometheus.password-file"); !file.empty()) {
    if (Error err = setPasswordFromFile(promURL, file)) {
      return Wrap(err, "--prometheus.password-file");
    }
  }
  const auto* slow = c.Flags().ValueAs<durationValue>("prometheus.slow-query-period");
  const Duration slowQueryPeriod = slow ? slow->Value : Duration::zero();
  // promURL is moved away here. The start message further down reads the flag's value instead, and
  // takes just the scheme and host from it.
  server::Settings settings{
      .prometheusURL = std::move(promURL),
      .registerer = registerer,
      .gatherer = registry,
      .dcName = dc,
      .listenAddress = c.String("web.listen-address"),
      .alertLog = c.Bool("log.alerts"),
      .pprof = c.Bool("pprof.enable"),
      .fencing = c.Bool("fencing.enable"),
      .fencingMax = c.Int("fencing.max"),
      .fencingDryRun = c.Bool("fencing.dry-run"),
      .recordedQueries = c.Bool("prometheus.recorded-queries"),
      .slowQueryPeriod = slowQueryPeriod,
      .forceStop = c.ForceContext(),
      .stateDir = c.String("state.dir"),
      .reloads = c.Reloads(),
  };
  auto srv = server::Server::New(logger, std::move(settings));
  if (!srv) return Wrap(srv.error(), "server.New");

  logger
      .WithFields({{"version", buildvar::Version},
                   {"listen_address", c.String("web.listen-address")},
                   // Scheme and host only: the URL may carry a password.
                   {"prometheus", prom ? prom->Value.scheme + "://" + prom->Value.host : ""}})
      .Info("Starting dravik-disks-monitor");
  // Blocks for as long as the service runs.
  Error err = (*srv)->Run(c.Context());
  // Once the context has ended, whatever error Run returns is dropped, so a requested stop counts
  // as a success. An error that comes while the context is still live is returned, and the stop
  // message is left out.
  if (err && c.Context().Err()) err = {};  // a requested stop
  if (!err) logger.Info("Stopped dravik-disks-monitor");
  return err;
}

// logger refers to one shared object: both lambdas copy the reference, not the logger itself, so
// what setupLogging assigns before the action is what sidecar then logs to.
cli::Command sidecarCommand(ProcessLogger logger) {
  std::vector<cli::Flag> flags = logFlags();
  flags.push_back(cli::Flag::Switch("log.stdout", false, "print log messages to stdout/stderr"));
  flags.push_back(cli::Flag::Switch("log.alerts", false, "enable CSV logger for alerts"));
  flags.push_back(cli::Flag::Text("web.listen-address", "0.0.0.0:9988",
                                  "address to listen on for API and telemetry"));
  // The default goes through the same type as a given address, so sidecar can read either one as a
  // urlValue.
  flags.push_back(cli::Flag::Custom(
      "prometheus.address", [] { return std::make_unique<urlValue>("http://127.0.0.1:9090"); },
      "address of Prometheus API"));
  flags.push_back(cli::Flag::Text(
      "prometheus.password-file", "",
      "file holding the password for the Prometheus address, read at start (one trailing newline "
      "is dropped; the address must then hold no password)"));
  flags.push_back(cli::Flag::Switch(
      "prometheus.recorded-queries", false,
      "ask for the 15-minute averages that the recording rules "
      "(dravik-disks-monitor.recording.yml) keep in Prometheus instead of computing them at "
      "every scrape; without the rules the sub-queries are sent, with a warning"));
  flags.push_back(cli::Flag::Custom(
      "prometheus.slow-query-period",
      [] { return std::make_unique<durationValue>(Duration::zero()); },
      "ask for SMART attributes and SCSI failures (and, with --prometheus.recorded-queries, the "
      "averages) at most once per this period, keeping their last values in between; 0: at "
      "every scrape"));
  flags.push_back(cli::Flag::Text("dc.name", "",
                                  "datacenter name. Will be used as label in prometheus metrics"));
  flags.push_back(cli::Flag::Switch("pprof.enable", true, "enable pprof HTTP endpoints"));
  flags.push_back(cli::Flag::Switch("fencing.enable", true, "enable slow CS isolation"));
  flags.push_back(cli::Flag::Integer("fencing.max", 1, "maximum number of ILL CSes"));
  flags.push_back(cli::Flag::Switch("fencing.dry-run", false,
                                    "decide and log slow CS isolation without running the cluster "
                                    "tool"));
  flags.push_back(cli::Flag::Text("state.dir", "",
                                  "directory where the 7-day alert memory is kept across restarts "
                                  "(<dir>/<dc.name>/alerts-memory.json); empty: not kept"));
  // Both steps are wrapped in exitOnError, and setupLogging has to be the earlier one, since the
  // action logs through the logger it sets.
  return {
      .name = "sidecar",
      .usage = "start sidecar service and monitor disks",
      .flags = std::move(flags),
      .before = exitOnError([logger](cli::CommandContext& c) { return setupLogging(c, *logger); }),
      .action = exitOnError([logger](cli::CommandContext& c) { return sidecar(c, *logger); }),
  };
}

}  // namespace diskmon::cmd
