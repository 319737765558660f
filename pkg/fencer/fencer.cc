#include "pkg/fencer/fencer.h"

#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/analyzer/metrics/cs.h"
#include "pkg/monitor/monitor.h"
#include "pkg/platform/chan/chan.h"
#include "pkg/platform/process/process.h"

namespace diskmon::fencer {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first white-space separated field of line; empty when it has none.
std::string_view firstField(std::string_view line) {
  size_t begin = 0;
  while (begin < line.size() && isSpace(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !isSpace(line[end])) ++end;
  return line.substr(begin, end - begin);
}

// The whole content of path.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ::strerrordesc_np(errno)));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    Error err = Errorf("read {}: {}", path, ::strerrordesc_np(errno));
    ::close(fd);
    return Fail(err);
  }
  ::close(fd);
  return data;
}

}  // namespace

std::shared_ptr<events::Matcher> slowAlertMatcher() {
  return std::make_shared<events::MatcherFunc>([](const events::Event& ev) {
    const auto* a = ev.As<std::shared_ptr<const analyzer::Alert>>();
    if (!a || !*a) return false;
    return (*a)->DeviceAlert::Alert == analyzer::kAlertSlowCS ||
           (*a)->DeviceAlert::Alert == analyzer::kAlertSlowDisk;
  });
}

std::shared_ptr<events::Matcher> illCSMatcher() {
  return std::make_shared<events::MatcherFunc>([](const events::Event& ev) {
    const auto* cs = ev.As<std::shared_ptr<const monitor::CS>>();
    if (!cs || !*cs) return false;
    Result<std::string> status = analyzer::metrics::GetCSStatus((*cs)->Metrics);
    return status && *status == kIllStatus;
  });
}

CSFencer::CSFencer(log::Logger log, std::shared_ptr<watch::Watcher> analyzerWatcher, bool enabled,
                   std::shared_ptr<csProvider> provider, int64_t maxIllCSes, std::string toolPath,
                   std::string mountsPath, Duration toolLimit, Context forceStop)
    : log(std::move(log)),
      analyzerWatcher(std::move(analyzerWatcher)),
      enabled(enabled),
      provider(std::move(provider)),
      maxIllCSes(maxIllCSes),
      toolPath(std::move(toolPath)),
      mountsPath(std::move(mountsPath)),
      toolLimit(toolLimit),
      forceStop(std::move(forceStop)) {}

Error CSFencer::Run(const Context& ctx) {
  pthread_setname_np(pthread_self(), "fencer");
  Result<Chan<events::Event>> alerts = analyzerWatcher->Watch(ctx, slowAlertMatcher());
  if (!alerts) return Wrap(alerts.error(), "watch.Analyzer.Watch");

  if (!enabled) {
    for (;;) {
      if (Select(Recv(ctx.Done()), Recv(*alerts)) == 0) return ctx.Err();
      callHook();
    }
  }

  std::unique_ptr<Timer> ticker = ctx.GetClock()->NewTicker(kYieldPeriod);
  for (;;) {
    events::Event ev;
    switch (Select(Recv(ctx.Done()), Recv(ticker->C()), Recv(*alerts, &ev))) {
      case 0:
        ticker->Stop();
        return ctx.Err();
      case 1:
        yield(ctx);
        callHook();
        break;
      default:
        if (const auto* a = ev.As<std::shared_ptr<const analyzer::Alert>>(); a && *a) {
          handle(ctx, **a);
        }
        // The next check comes a full period after this alert: re-arm, and
        // drop a tick that fell due while the alert was handled.
        ticker->Reset(kYieldPeriod);
        (void)ticker->C().TryRecv();
        callHook();
        break;
    }
  }
}

void CSFencer::handle(const Context& ctx, const analyzer::Alert& alert) {
  const int64_t id = alert.CS ? alert.CS->ID : 0;
  log::Logger l = log.WithFields({{"csid", std::to_string(id)}, {"device", alert.Device}});
  getIll(ctx);
  if (static_cast<int64_t>(fenced.size()) < maxIllCSes) {
    if (Error err = fence(ctx, id)) {
      l.WithError(err).Error("Failed to mark CS ass ILL");
      return;
    }
    l.Info("CS has been marked as ILL");
    fenced[id] = true;
    return;
  }
  l.Warn("Maximum number of ILL CSes is reached. Skip fencing.");
}

void CSFencer::getIll(const Context& ctx) {
  Result<std::vector<std::shared_ptr<const monitor::CS>>> ill =
      provider->GetCSes(ctx, illCSMatcher());
  if (!ill) {
    log.WithError(ill.error()).Error("Failed to get list of Ill CSes");
    return;
  }
  for (const auto& cs : *ill) {
    fenced[cs->ID] = true;
    log.WithFields(
           {{"fenced", static_cast<int64_t>(fenced.size())}, {"csid", std::to_string(cs->ID)}})
        .Info("CS is ILL");
  }
}

void CSFencer::yield(const Context& ctx) {
  log.WithField("fenced", static_cast<int64_t>(fenced.size())).Debug("yield");
  for (int64_t id : sortedFenced()) {
    log::Logger l = log.WithField("csid", std::to_string(id));
    std::vector<std::shared_ptr<const monitor::CS>> list;
    if (auto got = provider->GetCSes(ctx, monitor::MatchCSID(id))) {
      list = std::move(*got);
    } else {
      l.WithError(got.error()).Error("Failed get CS");
    }
    if (list.empty()) {
      fenced.erase(id);
      l.WithField("fenced", static_cast<int64_t>(fenced.size())).Info("CS not found - unfence");
      continue;
    }
    Result<std::string> status = analyzer::metrics::GetCSStatus(list.front()->Metrics);
    if (!status || *status != kIllStatus) {
      fenced.erase(id);
      l.WithField("fenced", static_cast<int64_t>(fenced.size())).Info("CS is healthy - unfence");
    }
  }
}

Error CSFencer::fence(const Context& ctx, int64_t id) {
  Result<std::string> cluster = getClusterName();
  if (!cluster) return cluster.error();
  const process::Watch watch{
      .stop = ctx,
      .onStop =
          [&](int pid, Duration left) {
            log.WithFields(
                   {{"csid", std::to_string(id)},
                    {"pid", pid},
                    {"left", FormatDuration(std::chrono::ceil<std::chrono::seconds>(left))}})
                .Info("Waiting for the cluster tool to finish");
          },
      .abort = forceStop,
  };
  return process::Run(toolPath, {"-c", *cluster, "rm-cs", "--ill", std::to_string(id)}, toolLimit,
                      watch);
}

Result<std::string> CSFencer::getClusterName() const {
  Result<std::string> text = readFile(mountsPath);
  if (!text) return Fail(Errorf("failed to read /proc/mounts: {}", text.error()));
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string_view source = firstField(line);
    if (source.starts_with(kMountPrefix)) return std::string(source.substr(kMountPrefix.size()));
  }
  return Fail(Error::New("dravik mountpoint is not found in /proc/mounts"));
}

std::vector<int64_t> CSFencer::sortedFenced() const {
  std::vector<int64_t> ids;
  ids.reserve(fenced.size());
  for (const auto& [id, ill] : fenced) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void CSFencer::callHook() const {
  if (hook_) hook_(sortedFenced());
}

Result<std::unique_ptr<CSFencer>> New(log::Logger log,
                                      std::shared_ptr<watch::Watcher> analyzerWatcher, bool enabled,
                                      std::shared_ptr<csProvider> provider, int64_t maxIllCSes,
                                      std::string toolPath, std::string mountsPath,
                                      Duration toolLimit, Context forceStop) {
  return std::make_unique<CSFencer>(std::move(log), std::move(analyzerWatcher), enabled,
                                    std::move(provider), maxIllCSes, std::move(toolPath),
                                    std::move(mountsPath), toolLimit, std::move(forceStop));
}

}  // namespace diskmon::fencer
