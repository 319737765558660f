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
  Result<std::vector<Error>> r = send(ctx, writeC_, WriteReq{ctx, {ev}});
  if (!r) return r.error();
  return r->empty() ? Error() : r->front();
}

std::vector<Error> Broadcaster::WriteBatch(const Context& ctx, std::span<const Event> evs) {
  std::vector<Error> errs(evs.size());
  std::vector<Event> batch;
  std::vector<size_t> at;  // the index in evs of each event in batch
  batch.reserve(evs.size());
  at.reserve(evs.size());
  for (size_t i = 0; i < evs.size(); ++i) {
    if (evs[i].Empty()) {
      errs[i] = ErrEmptyEvent();
    } else {
      batch.push_back(evs[i]);
      at.push_back(i);
    }
  }
  if (batch.empty()) return BatchResult(std::move(errs));
  Result<std::vector<Error>> r = send(ctx, writeC_, WriteReq{ctx, std::move(batch)});
  for (size_t k = 0; k < at.size(); ++k) {
    if (!r) {
      errs[at[k]] = r.error();
    } else if (!r->empty()) {
      errs[at[k]] = std::move((*r)[k]);
    }
  }
  return BatchResult(std::move(errs));
}

Error Broadcaster::Add(const Context& ctx, std::shared_ptr<Sink> sink) {
  Result<Error> r = send(ctx, addC_, ConfigureReq{std::move(sink)});
  return r ? *r : r.error();
}

Error Broadcaster::Remove(const Context& ctx, std::shared_ptr<Sink> sink) {
  Result<Error> r = send(ctx, removeC_, ConfigureReq{std::move(sink)});
  return r ? *r : r.error();
}

Error Broadcaster::Close(const Context& ctx) {
  Result<Error> r = send(ctx, closeC_, CloseReq{ctx});
  if (r) return *r;
  // A stopped broadcaster closes without error.
  return IsSinkClosed(r.error()) ? Error() : r.error();
}

void Broadcaster::RemoveLater(std::shared_ptr<Sink> sink) { retireC_.Append(std::span(&sink, 1)); }

std::string Broadcaster::String() const { return "events.Broadcaster"; }

Result<size_t> Broadcaster::SizeForTest(const Context& ctx) { return send(ctx, sizeC_, SizeReq{}); }

// Offers the request until the run loop takes it, then waits for the reply,
// the stop of the run loop or the end of ctx, whichever comes first.
template <class Req>
auto Broadcaster::send(const Context& ctx, const Chan<std::shared_ptr<const Req>>& c, Req req)
    -> Result<typename decltype(Req::resp)::value_type> {
  using Reply = typename decltype(Req::resp)::value_type;
  const Chan<Reply> resp = req.resp;
  const auto record = std::make_shared<const Req>(std::move(req));
  Reply reply{};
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
        if (std::optional<Reply> r = resp.TryRecv()) return std::move(*r);
        return Fail(ErrSinkClosed());
      default:
        return Fail(ctx.Err());
    }
  }
}

std::vector<Error> Broadcaster::writeAll(std::unordered_set<std::shared_ptr<Sink>>& sinks,
                                         const WriteReq& w) {
  std::vector<errors::MultiError> errs;  // one per event once a write failed
  for (auto it = sinks.begin(); it != sinks.end();) {
    const std::shared_ptr<Sink>& sink = *it;
    const std::vector<Error> sinkErrs = sink->WriteBatch(w.ctx, w.evs);
    bool closed = false;
    for (size_t i = 0; i < sinkErrs.size(); ++i) {
      const Error& err = sinkErrs[i];
      if (!err) continue;
      if (IsSinkClosed(err)) {
        closed = true;
        continue;
      }
      if (errs.empty()) errs.resize(w.evs.size());
      errs[i].Add(WrapWithText(err, fmt::format("events.Sink.Write({}, {}): {}", sink->String(),
                                                w.evs[i].Brief(), err)));
    }
    if (closed) {
      it = sinks.erase(it);
      continue;
    }
    ++it;
  }
  std::vector<Error> out;
  out.reserve(errs.size());
  for (const errors::MultiError& e : errs) out.push_back(e.Err());
  return out;
}

void Broadcaster::retire(std::unordered_set<std::shared_ptr<Sink>>& sinks) {
  std::vector<std::shared_ptr<Sink>> gone;
  if (TrySelect(RecvAll(retireC_, &gone)) != 0) return;
  for (const std::shared_ptr<Sink>& sink : gone) sinks.erase(sink);
}

void Broadcaster::run(std::vector<std::shared_ptr<Sink>> initial) {
  // The wake-ups the sinks' writes owe their readers; the hold's end (after
  // the Stop below, on every way out) wakes whoever is left.
  WakeHold held;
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
    auto writeCase = Recv(writeC_, &w);
    auto addCase = Recv(addC_, &add);
    auto removeCase = Recv(removeC_, &remove);
    auto closeCase = Recv(closeC_, &cl);
    auto sizeCase = Recv(sizeC_, &size);
    auto quitCase = Recv(quit_);
    std::vector<std::shared_ptr<Sink>> gone;
    auto retireCase = RecvAll(retireC_, &gone);
    int i;
    if (held.Empty()) {
      i = Select(writeCase, addCase, removeCase, closeCase, sizeCase, quitCase, retireCase);
    } else {
      // Requests first; the readers while none waits.
      i = TrySelect(writeCase, addCase, removeCase, closeCase, sizeCase, quitCase, retireCase);
      if (i < 0) {
        held.WakeOne();
        continue;
      }
    }
    // RemoveLater before any request made after it.
    for (const std::shared_ptr<Sink>& sink : gone) sinks.erase(sink);
    retire(sinks);
    switch (i) {
      case 0:
        w->resp.TrySend(writeAll(sinks, *w));
        // One reader per write at least, so that a steady stream of writes
        // starves none.
        held.WakeOne();
        break;
      case 1:
        sinks.insert(add->sink);
        add->resp.TrySend(Error());
        break;
      case 2:
        sinks.erase(remove->sink);
        remove->resp.TrySend(Error());
        break;
      case 3: {
        // A sink's Close may wait for a reader; none may still be held.
        held.WakeAll();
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
      case 5:
        return;
      default:
        break;  // taken out above
    }
  }
}

std::shared_ptr<Broadcaster> NewBroadcaster(std::vector<std::shared_ptr<Sink>> sinks) {
  return std::make_shared<Broadcaster>(std::move(sinks));
}

}  // namespace diskmon::events
