#include "pkg/events/broadcast.h"

#include <fmt/format.h>

#include <unordered_set>

#include "pkg/errors/multi.h"
#include "pkg/platform/thread/thread.h"

namespace diskmon::events {

Broadcaster::Broadcaster(std::vector<std::shared_ptr<Sink>> sinks)
    : loop_(thread::Start("watch-bcast",
                          [this, sinks = std::move(sinks)]() mutable { run(std::move(sinks)); })) {}

Broadcaster::~Broadcaster() {
  quit_.Close();
  loop_.join();
}

Error Broadcaster::Write(const Context& ctx, const Event& ev) {
  if (ev.Empty()) return ErrEmptyEvent();
  return send(ctx, writeC_, WriteReq{ctx, ev}, ErrSinkClosed());
}

Error Broadcaster::Add(const Context& ctx, std::shared_ptr<Sink> sink) {
  return send(ctx, addC_, ConfigureReq{std::move(sink)}, ErrSinkClosed());
}

Error Broadcaster::Remove(const Context& ctx, std::shared_ptr<Sink> sink) {
  return send(ctx, removeC_, ConfigureReq{std::move(sink)}, ErrSinkClosed());
}

Error Broadcaster::Close(const Context& ctx) { return send(ctx, closeC_, CloseReq{ctx}, Error()); }

std::string Broadcaster::String() const { return "events.Broadcaster"; }

Result<size_t> Broadcaster::SizeForTest(const Context& ctx) {
  auto req = std::make_shared<const SizeReq>();
  size_t n = 0;
  switch (Select(Send(sizeC_, req), Recv(closed_), Recv(ctx.Done()))) {
    case 0:
      break;
    case 1:
      return Fail(ErrSinkClosed());
    default:
      return Fail(ctx.Err());
  }
  if (Select(Recv(req->resp, &n), Recv(ctx.Done())) != 0) return Fail(ctx.Err());
  return n;
}

// Offers the request until the run loop takes it, then waits for the reply,
// the stop of the run loop or the end of ctx, whichever comes first.
template <class Req>
Error Broadcaster::send(const Context& ctx, const Chan<std::shared_ptr<const Req>>& c, Req req,
                        const Error& onStopped) {
  const Chan<Error> resp = req.resp;
  const auto record = std::make_shared<const Req>(std::move(req));
  Error reply;
  bool sent = false;
  for (;;) {
    int i = sent ? 1 + Select(Recv(resp, &reply), Recv(closed_), Recv(ctx.Done()))
                 : Select(Send(c, record), Recv(resp, &reply), Recv(closed_), Recv(ctx.Done()));
    switch (i) {
      case 0:
        sent = true;
        continue;
      case 1:
        return reply;
      case 2:
        // The run loop replies before it stops; that reply wins.
        if (std::optional<Error> r = resp.TryRecv()) return *r;
        return onStopped;
      default:
        return ctx.Err();
    }
  }
}

void Broadcaster::run(std::vector<std::shared_ptr<Sink>> initial) {
  std::unordered_set<std::shared_ptr<Sink>> sinks(initial.begin(), initial.end());
  // Raised on every way out of the loop.
  struct Stop {
    const Chan<Unit>& closed;
    ~Stop() { closed.Close(); }
  } stop{closed_};

  for (;;) {
    WritePtr w;
    ClosePtr cl;
    ConfigurePtr add, remove;
    SizePtr size;
    switch (Select(Recv(writeC_, &w), Recv(addC_, &add), Recv(removeC_, &remove),
                   Recv(closeC_, &cl), Recv(sizeC_, &size), Recv(quit_))) {
      case 0: {
        errors::MultiError errs;
        for (auto it = sinks.begin(); it != sinks.end();) {
          const std::shared_ptr<Sink>& sink = *it;
          Error err = sink->Write(w->ctx, w->ev);
          if (IsSinkClosed(err)) {
            it = sinks.erase(it);
            continue;
          }
          if (err) {
            errs.Add(WrapWithText(err, fmt::format("events.Sink.Write({}, {}): {}", sink->String(),
                                                   w->ev.Brief(), err)));
          }
          ++it;
        }
        w->resp.TrySend(errs.Err());
        break;
      }
      case 1:
        sinks.insert(add->sink);
        add->resp.TrySend(Error());
        break;
      case 2:
        sinks.erase(remove->sink);
        remove->resp.TrySend(Error());
        break;
      case 3: {
        errors::MultiError errs;
        for (const std::shared_ptr<Sink>& sink : sinks) {
          Error err = sink->Close(cl->ctx);
          if (err && !IsSinkClosed(err)) {
            errs.Add(
                WrapWithText(err, fmt::format("events.Sink.Close({}): {}", sink->String(), err)));
          }
        }
        cl->resp.TrySend(errs.Err());
        return;
      }
      case 4:
        size->resp.TrySend(sinks.size());
        break;
      default:
        return;
    }
  }
}

std::shared_ptr<Broadcaster> NewBroadcaster(std::vector<std::shared_ptr<Sink>> sinks) {
  return std::make_shared<Broadcaster>(std::move(sinks));
}

}  // namespace diskmon::events
