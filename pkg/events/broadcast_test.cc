#include "pkg/events/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/multi.h"
#include "pkg/events/channel.h"
#include "pkg/events/stream.h"
#include "pkg/events/test_sink.h"
#include "pkg/platform/io/writer.h"
#include "pkg/platform/log/logger.h"

namespace diskmon::events {
namespace {

using testing::RecordingSink;
using namespace std::chrono_literals;

constexpr auto kSafety = 30s;
const Context kBg = Context::Background();

// A sink that fails with ErrSinkClosed.
std::shared_ptr<RecordingSink> ClosedSink() {
  return std::make_shared<RecordingSink>("closed", ErrSinkClosed(), ErrSinkClosed());
}

// The member texts of a joined error, sorted (sinks are visited in no
// particular order).
std::vector<std::string> Members(const Error& err) {
  std::vector<std::string> out;
  if (const auto* m = err.As<errors::MultiError>()) {
    for (const Error& e : m->Errors()) out.push_back(e.Text());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(BroadcasterTest, String) { EXPECT_EQ(NewBroadcaster()->String(), "events.Broadcaster"); }

TEST(BroadcasterTest, WriteReachesEverySink) {
  auto a = std::make_shared<RecordingSink>("a");
  auto b = std::make_shared<RecordingSink>("b");
  auto c = std::make_shared<RecordingSink>("c");
  auto bc = NewBroadcaster({a, b});
  EXPECT_FALSE(bc->Write(kBg, Event(1)));
  EXPECT_FALSE(bc->Add(kBg, c));
  EXPECT_FALSE(bc->Write(kBg, Event(2)));
  EXPECT_EQ(a->Calls(), (std::vector<std::string>{"write:1", "write:2"}));
  EXPECT_EQ(b->Calls(), (std::vector<std::string>{"write:1", "write:2"}));
  EXPECT_EQ(c->Calls(), (std::vector<std::string>{"write:2"}));
}

// A failed delivery is reported, and logged by the publisher, with the
// sink's name and the error; the record appears by its identity alone.
TEST(BroadcasterTest, FailedDeliveryLogsNoRecordText) {
  struct Record {
    int64_t ID = 0;
    std::string String() const { return "record body " + std::string(10000, 'x'); }
  };
  auto slow = std::make_shared<RecordingSink>("slow-reader", Error::New("reader too slow"));
  auto bc = NewBroadcaster({slow});
  Error err = bc->Write(kBg, Event(std::make_shared<const Record>(Record{1025})));
  EXPECT_EQ(err.Text(), "events.Sink.Write(slow-reader, &Record{ID:1025}): reader too slow");

  auto out = std::make_shared<io::StringWriter>();
  log::Logger logger(log::Options{
      .level = log::Level::kTrace,
      .formatter = std::make_shared<log::TextFormatter>(log::TerminalMode::kNever),
      .output = out,
  });
  logger.WithFields({{"error", err}, {"csid", 1025}})
      .Warn("failed to publish CS data to the queue");
  const std::string line = out->Contents();
  EXPECT_NE(line.find("slow-reader"), std::string::npos) << line;
  EXPECT_NE(line.find("reader too slow"), std::string::npos) << line;
  EXPECT_EQ(line.find("record body"), std::string::npos) << line;
  EXPECT_LT(line.size(), 300u);
}

TEST(BroadcasterTest, WriteJoinsFailuresAndKeepsFailingSinks) {
  const Error boom = Error::New("boom");
  struct TestCase {
    const char* name;
    std::vector<std::string> failing;  // names of sinks that fail
    int good;
    std::string wantText;  // for a single failure; else checked by members
    std::vector<std::string> wantMembers;
  };
  const TestCase cases[] = {
      {"none fails", {}, 2, "", {}},
      {"one fails", {"x"}, 1, "events.Sink.Write(x, 5): boom", {"events.Sink.Write(x, 5): boom"}},
      {"two fail",
       {"x", "y"},
       1,
       "",
       {"events.Sink.Write(x, 5): boom", "events.Sink.Write(y, 5): boom"}},
  };
  for (const TestCase& tc : cases) {
    std::vector<std::shared_ptr<RecordingSink>> all;
    std::vector<std::shared_ptr<Sink>> sinks;
    for (const std::string& n : tc.failing) all.push_back(std::make_shared<RecordingSink>(n, boom));
    for (int i = 0; i < tc.good; ++i) all.push_back(std::make_shared<RecordingSink>("good"));
    sinks.assign(all.begin(), all.end());
    auto bc = NewBroadcaster(sinks);

    for (int round = 0; round < 2; ++round) {
      Error err = bc->Write(kBg, Event(5));
      EXPECT_EQ(Members(err), tc.wantMembers) << tc.name;
      if (tc.wantMembers.size() == 1) {
        EXPECT_EQ(err.Text(), tc.wantText) << tc.name;
      }
      if (tc.wantMembers.size() == 2) {
        EXPECT_TRUE(err.Text().starts_with("2 errors: ")) << tc.name;
      }
    }
    for (auto& s : all) EXPECT_EQ(s->Events().size(), 2u) << tc.name << ": every sink stays";
  }
}

TEST(BroadcasterTest, ClosedSinksAreDroppedSilently) {
  auto gone = ClosedSink();
  auto live = std::make_shared<RecordingSink>("live");
  auto bc = NewBroadcaster({gone, live});
  EXPECT_FALSE(bc->Write(kBg, Event(1)));
  EXPECT_EQ(bc->SizeForTest(kBg).value(), 1u);
  EXPECT_FALSE(bc->Write(kBg, Event(2)));
  EXPECT_EQ(gone->Events().size(), 1u) << "not asked again";
  EXPECT_EQ(live->Events().size(), 2u);
}

TEST(BroadcasterTest, AddAndRemoveChangeTheSet) {
  auto s = std::make_shared<RecordingSink>();
  auto bc = NewBroadcaster();
  EXPECT_FALSE(bc->Add(kBg, s));
  EXPECT_FALSE(bc->Add(kBg, s)) << "adding twice";
  EXPECT_EQ(bc->SizeForTest(kBg).value(), 1u);
  EXPECT_FALSE(bc->Write(kBg, Event(1)));
  EXPECT_FALSE(bc->Remove(kBg, s));
  EXPECT_FALSE(bc->Remove(kBg, s)) << "removing an absent sink";
  EXPECT_FALSE(bc->Write(kBg, Event(2)));
  EXPECT_EQ(s->Calls(), std::vector<std::string>{"write:1"}) << "once per event; not closed";
}

// RemoveLater does not wait, and the run loop applies it before any request
// made after it: here before the size query and the next write.
TEST(BroadcasterTest, RemoveLaterComesBeforeLaterRequests) {
  auto kept = std::make_shared<RecordingSink>("kept");
  auto gone = std::make_shared<RecordingSink>("gone");
  auto bc = NewBroadcaster({kept, gone});
  for (int round = 0; round < 50; ++round) {
    bc->RemoveLater(gone);
    EXPECT_EQ(bc->SizeForTest(kBg).value(), 1u) << round;
    EXPECT_FALSE(bc->Write(kBg, Event(round)));
    ASSERT_FALSE(bc->Add(kBg, gone));
  }
  EXPECT_TRUE(gone->Calls().empty()) << "never written after its removal";
  EXPECT_EQ(kept->Events().size(), 50u);
  bc->RemoveLater(std::make_shared<RecordingSink>("absent"));
  EXPECT_EQ(bc->SizeForTest(kBg).value(), 2u) << "removing an absent sink";
  ASSERT_FALSE(bc->Close(kBg));
  bc->RemoveLater(kept);  // a stopped broadcaster ignores it, without waiting
  EXPECT_EQ(gone->Closes(), 1) << "RemoveLater does not close";
}

// Writers on several threads, readers of streams taking batches: the run
// loop holds the readers' wake-ups and hands them out between requests; each
// reader still gets every writer's events once and in that writer's order,
// and none is left asleep once the writes are done.
TEST(BroadcasterTest, StreamReadersGetEveryWritersEventsInOrder) {
  constexpr int kWriters = 3, kReaders = 5, kEvents = 400;
  struct Msg {
    int writer, seq;
  };
  auto bc = NewBroadcaster();
  std::vector<std::shared_ptr<Stream>> streams;
  for (int r = 0; r < kReaders; ++r) {
    streams.push_back(NewStream());
    ASSERT_FALSE(bc->Add(kBg, streams.back()));
  }
  std::vector<std::vector<std::vector<int>>> got(kReaders, std::vector<std::vector<int>>(kWriters));
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r, c = streams[r]->C()] {
        auto limit = RealClock()->NewTimer(kSafety);
        std::vector<Event> batch;
        for (int total = 0; total < kWriters * kEvents; batch.clear()) {
          if (Select(RecvAll(c, &batch), Recv(limit->C())) != 0) {
            ADD_FAILURE() << "reader " << r << " left waiting";
            return;
          }
          for (const Event& ev : batch) got[r][ev.As<Msg>()->writer].push_back(ev.As<Msg>()->seq);
          total += static_cast<int>(batch.size());
        }
      });
    }
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int seq = 0; seq < kEvents; ++seq) {
          if (seq % 5 == 0) {
            const std::vector<Event> two = {Event(Msg{w, seq}), Event(Msg{w, seq + 1})};
            EXPECT_TRUE(bc->WriteBatch(kBg, two).empty());
            ++seq;
          } else {
            EXPECT_FALSE(bc->Write(kBg, Event(Msg{w, seq})));
          }
        }
      });
    }
  }
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[i] = i;
  for (int r = 0; r < kReaders; ++r) {
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(got[r][w], want) << r << "/" << w;
  }
}

// A sink that makes the run loop wait (a hand-off channel) while it holds
// the wake-up of a stream's reader: the run loop wakes that reader before it
// waits, so a reader that serves both is not left asleep.
TEST(BroadcasterTest, HeldReaderIsWokenBeforeTheRunLoopWaits) {
  for (int round = 0; round < 20; ++round) {
    auto stream = NewStream();
    auto handOff = NewChannel(0);
    auto bc = NewBroadcaster({stream, handOff});
    std::vector<int> got;
    std::jthread reader([&, s = stream->C(), h = handOff->C()] {
      std::vector<Event> batch;
      Event one;
      while (got.size() < 2) {
        if (Select(RecvAll(s, &batch), Recv(h, &one)) == 1) batch.push_back(one);
        for (const Event& ev : batch) got.push_back(*ev.As<int>());
        batch.clear();
      }
    });
    // The stream is written first or second (no order among sinks); either
    // way the reader's wake-up must come before the hand-off's wait ends.
    auto [ctx, cancel] = WithTimeout(kBg, kSafety);
    EXPECT_FALSE(bc->Write(ctx, Event(round))) << round;
    reader.join();
    EXPECT_EQ(got, (std::vector<int>{round, round})) << round;
  }
}

TEST(BroadcasterTest, CloseClosesSinksAndStops) {
  const Error nope = Error::New("nope");
  auto ok = std::make_shared<RecordingSink>("ok");
  auto gone = ClosedSink();
  auto bad = std::make_shared<RecordingSink>("bad", Error(), nope);
  auto bc = NewBroadcaster({ok, gone, bad});
  Error err = bc->Close(kBg);
  EXPECT_EQ(err.Text(), "events.Sink.Close(bad): nope") << "ErrSinkClosed is ignored";
  EXPECT_EQ(ok->Closes(), 1);
  EXPECT_EQ(gone->Closes(), 1);
  EXPECT_EQ(bad->Closes(), 1);

  struct TestCase {
    const char* name;
    Error got;
    Error want;
  };
  auto s = std::make_shared<RecordingSink>();
  const TestCase after[] = {
      {"Write", bc->Write(kBg, Event(1)), ErrSinkClosed()},
      {"Add", bc->Add(kBg, s), ErrSinkClosed()},
      {"Remove", bc->Remove(kBg, ok), ErrSinkClosed()},
      {"Close", bc->Close(kBg), Error()},
  };
  for (const TestCase& tc : after) EXPECT_EQ(tc.got, tc.want) << tc.name;
  EXPECT_EQ(ok->Closes(), 1) << "sinks are never used again";
  EXPECT_TRUE(ok->Events().empty());
}

TEST(BroadcasterTest, CloseJoinsSeveralFailures) {
  auto a = std::make_shared<RecordingSink>("a", Error(), Error::New("x"));
  auto b = std::make_shared<RecordingSink>("b", Error(), Error::New("y"));
  Error err = NewBroadcaster({a, b})->Close(kBg);
  EXPECT_TRUE(err.Text().starts_with("2 errors: ")) << err.Text();
  EXPECT_EQ(Members(err),
            (std::vector<std::string>{"events.Sink.Close(a): x", "events.Sink.Close(b): y"}));
}

// The run loop replies and stops right away, so the closer sees the reply and
// the stop together; the reply must win every time.
TEST(BroadcasterTest, CloserAlwaysReceivesItsReply) {
  for (int i = 0; i < 300; ++i) {
    auto bad = std::make_shared<RecordingSink>("bad", Error(), Error::New("nope"));
    auto bc = NewBroadcaster({bad});
    ASSERT_EQ(bc->Close(kBg).Text(), "events.Sink.Close(bad): nope") << "round " << i;
  }
}

TEST(BroadcasterTest, ConcurrentClosersOneIsServed) {
  for (int i = 0; i < 50; ++i) {
    auto bad = std::make_shared<RecordingSink>("bad", Error(), Error::New("nope"));
    auto bc = NewBroadcaster({bad});
    Error r1, r2;
    {
      std::jthread t1([&] { r1 = bc->Close(kBg); });
      std::jthread t2([&] { r2 = bc->Close(kBg); });
    }
    EXPECT_NE(static_cast<bool>(r1), static_cast<bool>(r2)) << "exactly one closer is served";
    EXPECT_EQ(bad->Closes(), 1);
  }
}

TEST(BroadcasterTest, ContextEndsWhileWaiting) {
  auto slow = std::make_shared<RecordingSink>("slow");
  slow->Gate(/*honourContext=*/false);
  auto bc = NewBroadcaster({slow});

  // The first write holds the run loop inside the sink.
  auto [ctx1, cancel1] = WithCancel(kBg);
  auto first = std::async(std::launch::async, [&, ctx = ctx1] { return bc->Write(ctx, Event(1)); });
  Select(Recv(slow->Entered()));

  // The run loop is busy, so this request is never taken.
  auto other = std::make_shared<RecordingSink>("other");
  auto [ctx2, cancel2] = WithCancel(kBg);
  auto second = std::async(std::launch::async, [&, ctx = ctx2] { return bc->Add(ctx, other); });
  cancel2();
  ASSERT_EQ(second.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(second.get(), ErrCanceled());

  // Taken, then the context ends: the caller gets the context's error.
  cancel1();
  ASSERT_EQ(first.wait_for(kSafety), std::future_status::ready);
  EXPECT_EQ(first.get(), ErrCanceled());

  slow->Open();
  EXPECT_FALSE(bc->Write(kBg, Event(2)));
  EXPECT_EQ(slow->Calls(), (std::vector<std::string>{"write:1", "write:2"}))
      << "the taken request was still carried out";
  EXPECT_EQ(bc->SizeForTest(kBg).value(), 1u) << "the abandoned Add was not";
  EXPECT_TRUE(other->Calls().empty());
}

TEST(BroadcasterTest, RefusesTheEmptyEvent) {
  auto s = std::make_shared<RecordingSink>();
  auto bc = NewBroadcaster({s});
  EXPECT_EQ(bc->Write(kBg, Event()), ErrEmptyEvent());
  EXPECT_TRUE(s->Calls().empty());
}

TEST(BroadcasterTest, DestroyingWithoutCloseLeavesSinksOpen) {
  auto s = std::make_shared<RecordingSink>();
  { auto bc = NewBroadcaster({s}); }
  EXPECT_EQ(s->Closes(), 0);
}

TEST(BroadcasterTest, OneWritersEventsArriveInOrder) {
  auto s = std::make_shared<RecordingSink>();
  auto bc = NewBroadcaster({s});
  std::vector<std::string> want;
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) EXPECT_FALSE(bc->Write(kBg, Event(w * 1000 + i)));
    });
  }
  writers.clear();
  std::vector<int> last(3, -1);
  std::vector<Event> got = s->Events();
  ASSERT_EQ(got.size(), 600u);
  for (const Event& ev : got) {
    int v = *ev.As<int>();
    EXPECT_EQ(v % 1000, last[v / 1000] + 1);
    last[v / 1000] = v % 1000;
  }
}

// One request for a batch: each event's result joins the failures of every
// sink for that event; a closed sink is dropped silently; every sink gets
// the batch in order.
TEST(BroadcasterTest, WriteBatchGivesEachEventItsFailures) {
  const Error boom = Error::New("boom");
  // Fails the odd values only.
  class OddFailing final : public Sink {
   public:
    explicit OddFailing(Error err) : err_(std::move(err)) {}
    Error Write(const Context&, const Event& ev) override {
      return *ev.As<int>() % 2 != 0 ? err_ : Error();
    }
    Error Close(const Context&) override { return {}; }
    std::string String() const override { return "odd"; }

   private:
    const Error err_;
  };
  auto odd = std::make_shared<OddFailing>(boom);
  auto all = std::make_shared<RecordingSink>("all", boom);
  auto good = std::make_shared<RecordingSink>("good");
  auto gone = ClosedSink();
  auto bc = NewBroadcaster({odd, all, good, gone});

  const std::vector<Event> evs = {Event(1), Event(2), Event(), Event(3)};
  const std::vector<Error> errs = bc->WriteBatch(kBg, evs);
  ASSERT_EQ(errs.size(), 4u);
  struct Want {
    std::vector<std::string> members;
  };
  const Want want[] = {
      {{"events.Sink.Write(all, 1): boom", "events.Sink.Write(odd, 1): boom"}},
      {{"events.Sink.Write(all, 2): boom"}},
      {{}},  // refused before any sink: the plain error
      {{"events.Sink.Write(all, 3): boom", "events.Sink.Write(odd, 3): boom"}},
  };
  for (size_t i = 0; i < errs.size(); ++i) {
    EXPECT_EQ(Members(errs[i]), want[i].members) << "event " << i;
  }
  EXPECT_EQ(errs[2], ErrEmptyEvent());
  EXPECT_EQ(good->Calls(), (std::vector<std::string>{"write:1", "write:2", "write:3"}));
  EXPECT_EQ(bc->SizeForTest(kBg).value(), 3u) << "the closed sink was dropped";
  EXPECT_TRUE(bc->WriteBatch(kBg, {}).empty());

  EXPECT_FALSE(bc->Close(kBg));
  const std::vector<Error> late = bc->WriteBatch(kBg, std::vector<Event>{Event(4), Event(5)});
  ASSERT_EQ(late.size(), 2u);
  for (const Error& err : late) EXPECT_TRUE(IsSinkClosed(err)) << "stopped";
}

}  // namespace
}  // namespace diskmon::events
