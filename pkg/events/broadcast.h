// Broadcaster: a sink that writes each event to every sink of its set.
//
// All state belongs to one run loop (a thread started by the constructor);
// callers hand it requests over hand-off channels and wait for the reply, so
// calls from any number of threads are served one at a time, in the order
// the run loop receives them.
//
//   auto b = events::NewBroadcaster();
//   b->Add(ctx, sink);
//   Error err = b->Write(ctx, ev);  // after every sink's Write returned
//
// Write calls each sink's Write with the caller's context, in no particular
// order. WriteBatch is one request for a whole batch: each sink gets the
// batch through its WriteBatch, and each event's entry of the result joins
// that event's failures as Write would give them. A sink that gives ErrSinkClosed() is dropped from
// the set silently; any other failure is recorded as "events.Sink.Write(<sink>, <event>): <error>"
// (the event by its short identity, Event::Brief, never its whole text) and the joined failures
// (MultiError text rules) are the result; such a sink stays. Add and Remove change the set (adding
// twice or removing an absent sink changes nothing; a removed sink is not closed). Close closes
// every sink with the caller's context, ignoring ErrSinkClosed(), joins other failures as
// "events.Sink.Close(<sink>): <error>", and stops the run loop for good.
//
// RemoveLater takes a sink out of the set without waiting for the run loop:
// for callers that must not block (a context's AfterFunc). The run loop
// applies it before it serves any request made after RemoveLater returned.
//
// Readers are woken between requests. The run loop writes with a WakeHold
// (pkg/platform/chan): a sink that appends to its reader's channel leaves
// the reader's wake-up to the run loop, which replies to the writer first
// and then wakes the readers one at a time while no request waits, and one
// after each write request otherwise. A reader that has not run since its
// wake-up is not woken again: it takes everything written meanwhile with
// its next receive. So under a stream of publishes the wake-ups stay far
// fewer than the publishes times the readers, and the publisher never waits
// for them. Everything held is woken before the run loop blocks or stops,
// and before Close closes the sinks. A sink that waits other than through
// Select (a lock, a condition variable) while wake-ups are held can still
// wait for a reader that is never woken: sinks wait only through Select.
//
// Once stopped, Write, Add and Remove give ErrSinkClosed() and Close gives no
// error. Any call gives its context's error when the context ends while it
// waits, also after the run loop took the request (which may then still be
// carried out). A reply that was sent is never lost to the stop: the closer
// that was served receives the close failures.
//
// Sinks run on the run loop and must not call back into the same
// broadcaster. Destroying a broadcaster that was not closed stops its run
// loop without closing its sinks.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "pkg/events/event.h"
#include "pkg/platform/chan/chan.h"

namespace diskmon::events {

class Broadcaster final : public Sink {
 public:
  explicit Broadcaster(std::vector<std::shared_ptr<Sink>> sinks = {});
  ~Broadcaster() override;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  Error Write(const Context& ctx, const Event& ev) override;
  std::vector<Error> WriteBatch(const Context& ctx, std::span<const Event> evs) override;
  Error Add(const Context& ctx, std::shared_ptr<Sink> sink);
  Error Remove(const Context& ctx, std::shared_ptr<Sink> sink);
  // Never waits; a stopped broadcaster ignores it.
  void RemoveLater(std::shared_ptr<Sink> sink);
  Error Close(const Context& ctx) override;
  // "events.Broadcaster"
  std::string String() const override;

  // The number of sinks in the set, asked of the run loop.
  Result<size_t> SizeForTest(const Context& ctx);

 private:
  // Requests travel as shared records; each carries its own reply channel
  // of capacity 1, so the run loop's reply never waits.
  struct WriteReq {
    Context ctx;
    std::vector<Event> evs;
    Chan<std::vector<Error>> resp{1};  // one entry per event, or empty
  };
  struct CloseReq {
    Context ctx;
    Chan<Error> resp{1};
  };
  struct ConfigureReq {
    std::shared_ptr<Sink> sink;
    Chan<Error> resp{1};
  };
  struct SizeReq {
    Chan<size_t> resp{1};
  };

  void run(std::vector<std::shared_ptr<Sink>> sinks);
  // Takes the sinks given to RemoveLater out of the set.
  void retire(std::unordered_set<std::shared_ptr<Sink>>& sinks);
  // Writes w's batch to every sink; the per-event result.
  static std::vector<Error> writeAll(std::unordered_set<std::shared_ptr<Sink>>& sinks,
                                     const WriteReq& w);
  // The run loop's reply to req, or why none came: ErrSinkClosed() when
  // the run loop has stopped, or ctx's error.
  template <class Req>
  auto send(const Context& ctx, const Chan<std::shared_ptr<const Req>>& c, Req req)
      -> Result<typename decltype(Req::resp)::value_type>;

  using WritePtr = std::shared_ptr<const WriteReq>;
  using ClosePtr = std::shared_ptr<const CloseReq>;
  using ConfigurePtr = std::shared_ptr<const ConfigureReq>;
  using SizePtr = std::shared_ptr<const SizeReq>;

  // Constant after construction (channels are safe for concurrent use).
  const Chan<WritePtr> writeC_{0};
  const Chan<ClosePtr> closeC_{0};
  const Chan<ConfigurePtr> addC_{0};
  const Chan<ConfigurePtr> removeC_{0};
  const Chan<SizePtr> sizeC_{0};
  const Chan<Unit> closed_{0};                             // closed when the run loop has stopped
  const Chan<Unit> quit_{0};                               // closed by the destructor
  const Chan<std::shared_ptr<Sink>> retireC_{kUnbounded};  // RemoveLater's sinks

  std::jthread loop_;
};

std::shared_ptr<Broadcaster> NewBroadcaster(std::vector<std::shared_ptr<Sink>> sinks = {});

}  // namespace diskmon::events
