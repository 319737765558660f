/*
 * Runs a Queue against two kinds of dst: a RecordingSink, which can be gated so that a delivery
 * gets stuck at a known point, and a Channel with no reader or already closed, which blocks or
 * fails deliveries. Delivery happens on another thread, so tests that need a fixed point wait for
 * Entered() or for ErrSinkClosed() rather than sleep. The return of the first Close marks the
 * point where the deliveries are done.
 */
#include "pkg/events/queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/events/channel.h"
#include "pkg/events/test_sink.h"

namespace diskmon::events {
namespace {

using testing::RecordingSink;
using namespace std::chrono_literals;

// A real-time limit that turns a hang into a failure.
constexpr auto kSafety = 30s;

TEST(QueueTest, String) {
  EXPECT_EQ(NewQueue(std::make_shared<RecordingSink>())->String(), "events.Queue");
}

TEST(QueueTest, CloseWaitsForEveryEarlierEventInOrder) {
  auto dst = std::make_shared<RecordingSink>();
  // Holds deliveries inside dst until Open(), so Close has something to wait for.
  dst->Gate();
  auto q = NewQueue(dst);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(q->Write(Context::Background(), Event(i)));
    want.push_back(fmt::format("write:{}", i));
  }
  want.push_back("close");

  // The first delivery is stuck in dst; Close must wait for all of them.
  Select(Recv(dst->Entered()));
  // Close runs on a thread of its own, as it cannot return until this thread opens the gate.
  auto closed = std::async(std::launch::async, [&] { return q->Close(Context::Background()); });
  // Writes fail once Close has begun; wait for that before opening the gate.
  while (!IsSinkClosed(q->Write(Context::Background(), Event(-1)))) std::this_thread::yield();
  EXPECT_TRUE(dst->Calls().empty());
  dst->Open();
  ASSERT_EQ(closed.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  // Events written before Close began (possibly some of the -1 probes) came
  // first, in order, and the close came last.
  std::vector<std::string> calls = dst->Calls();
  // The log can be longer than the 21 entries wanted, because a -1 probe written before Close
  // began is taken and delivered as well.
  ASSERT_GE(calls.size(), want.size());
  std::vector<std::string> head(calls.begin(), calls.begin() + 20);
  EXPECT_EQ(head, std::vector<std::string>(want.begin(), want.begin() + 20));
  // Stops one short of the end, where the close is.
  for (size_t i = 20; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "write:-1");
  EXPECT_EQ(calls.back(), "close");
}

TEST(QueueTest, SecondCloseReturnsAtOnceWhileTheFirstDrains) {
  auto dst = std::make_shared<RecordingSink>();
  dst->Gate();
  auto q = NewQueue(dst);
  ASSERT_FALSE(q->Write(Context::Background(), Event(1)));
  Select(Recv(dst->Entered()));
  auto first = std::async(std::launch::async, [&] { return q->Close(Context::Background()); });
  while (!IsSinkClosed(q->Write(Context::Background(), Event(2)))) std::this_thread::yield();

  auto second = std::async(std::launch::async, [&] { return q->Close(Context::Background()); });
  // The gate is still shut, so a second Close that waited for the drain would time out here.
  ASSERT_EQ(second.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_EQ(dst->Closes(), 0) << "the first Close is still draining";

  dst->Open();
  ASSERT_EQ(first.wait_for(kSafety), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_EQ(dst->Closes(), 1);
  EXPECT_EQ(q->Write(Context::Background(), Event(3)), ErrSinkClosed());
}

TEST(QueueTest, CloseReportsFailedDeliveries) {
  const Error boom = Error::New("boom");
  const Error nope = Error::New("nope");
  struct TestCase {
    const char* name;
    int writes;
    Error writeErr, closeErr;
    std::string want;  // "" for no error
  };
  // One error stands alone; several get a count in front. Two failed writes and a failed close
  // make 3 errors, the deliveries in order and the close last.
  const TestCase cases[] = {
      {"nothing failed", 2, Error(), Error(), ""},
      {"one failed write", 1, boom, Error(), "events.Sink.Write(dst, 0): boom"},
      {"two failed writes", 2, boom, Error(),
       "2 errors: events.Sink.Write(dst, 0): boom; events.Sink.Write(dst, 1): boom"},
      {"failed close only", 1, Error(), nope, "events.Sink.Close(dst): nope"},
      {"failed writes then close", 2, boom, nope,
       "3 errors: events.Sink.Write(dst, 0): boom; events.Sink.Write(dst, 1): boom; "
       "events.Sink.Close(dst): nope"},
  };
  for (const TestCase& tc : cases) {
    auto dst = std::make_shared<RecordingSink>("dst", tc.writeErr, tc.closeErr);
    auto q = NewQueue(dst);
    // Writes give no error even where dst fails each one: the failure shows up at Close.
    for (int i = 0; i < tc.writes; ++i) EXPECT_FALSE(q->Write(Context::Background(), Event(i)));
    Error err = q->Close(Context::Background());
    EXPECT_EQ(err.Text(), tc.want) << tc.name;
    EXPECT_EQ(dst->Events().size(), static_cast<size_t>(tc.writes)) << tc.name << ": no retries";
  }
}

// A reader that is gone costs a few words per dropped event: the failure
// names the event by its identity, not by its whole text.
TEST(QueueTest, FailedDeliveryNamesTheEventBriefly) {
  // String() gives more than 10000 characters, so a report that used it would be unmistakable; the
  // expected text has only the type and ID 7.
  struct Record {
    int64_t ID = 0;
    std::string String() const { return "record body " + std::string(10000, 'x'); }
  };
  auto channel = NewChannel(0);
  ASSERT_FALSE(channel->Close(Context::Background()));  // the reader is gone
  auto q = NewQueue(channel);
  ASSERT_FALSE(q->Write(Context::Background(), Event(std::make_shared<const Record>(Record{7}))));
  Error err = q->Close(Context::Background());
  // The channel was closed beforehand and closing it again adds no error, so the delivery failure
  // stands alone.
  EXPECT_EQ(err.Text(),
            "events.Sink.Write(events.Channel(0), &Record{ID:7}): events: sink is closed");
}

TEST(QueueTest, WritesNeverWaitForDelivery) {
  auto ch = NewChannel(0);  // nobody reads
  auto q = NewQueue(ch);
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      if (Error err = q->Write(Context::Background(), Event(i))) return err;
    }
    return Error();
  });
  ASSERT_EQ(writes.wait_for(kSafety), std::future_status::ready) << "a write waited for delivery";
  EXPECT_FALSE(writes.get());
  // Reads all 1000 before Close, which would otherwise wait forever for a reader: this thread is
  // the only one.
  for (int i = 0; i < 1000; ++i) {
    std::optional<Event> ev = ch->C().Recv();
    ASSERT_TRUE(ev.has_value());
    ASSERT_EQ(*ev->As<int>(), i);
  }
  EXPECT_FALSE(q->Close(Context::Background()));
  EXPECT_TRUE(TrySelect(Recv(ch->Done())) == 0) << "Close closed dst";
}

TEST(QueueTest, ClosingTheChannelEndsAStuckDrain) {
  auto ch = NewChannel(0);
  auto q = NewQueue(ch);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q->Write(Context::Background(), Event(i)));
  // Closing the channel fails event 0, whether the task is stuck on it or not there yet, and then
  // 1 and 2: three errors, none for closing dst again.
  ASSERT_FALSE(ch->Close(Context::Background()));
  Error err = q->Close(Context::Background());
  EXPECT_EQ(err.Text(),
            "3 errors: events.Sink.Write(events.Channel(0), 0): events: sink is closed; "
            "events.Sink.Write(events.Channel(0), 1): events: sink is closed; "
            "events.Sink.Write(events.Channel(0), 2): events: sink is closed");
}

TEST(QueueTest, RefusesTheEmptyEvent) {
  auto dst = std::make_shared<RecordingSink>();
  auto q = NewQueue(dst);
  EXPECT_EQ(q->Write(Context::Background(), Event()), ErrEmptyEvent());
  EXPECT_FALSE(q->Close(Context::Background()));
  // The refused event never entered the buffer, so dst sees only the close.
  EXPECT_EQ(dst->Calls(), std::vector<std::string>{"close"});
}

TEST(QueueTest, DestroyingAnUnclosedQueueInterruptsAWaitingDelivery) {
  auto dst = std::make_shared<RecordingSink>();
  dst->Gate();  // never opened
  {
    auto q = NewQueue(dst);
    ASSERT_FALSE(q->Write(Context::Background(), Event(1)));
    ASSERT_FALSE(q->Write(Context::Background(), Event(2)));
    // Makes sure that a delivery is waiting in dst when the queue is destroyed; without this the
    // task might not have taken anything yet and both events would just be discarded.
    Select(Recv(dst->Entered()));
  }  // must not hang
  EXPECT_TRUE(dst->Calls().empty()) << "nothing delivered, dst not closed";
}

// Batches and single writes are delivered in the order they were taken,
// each event once; a closed queue refuses a batch event by event.
TEST(QueueTest, WriteBatchDeliversInOrder) {
  auto dst = std::make_shared<RecordingSink>("dst");
  auto q = NewQueue(dst);
  const Context bg = Context::Background();
  EXPECT_TRUE(q->WriteBatch(bg, std::vector<Event>{Event(1), Event(2)}).empty());
  EXPECT_FALSE(q->Write(bg, Event(3)));
  // One empty event does not sink the batch: 4 is taken, and the result has one entry for each
  // event.
  const std::vector<Error> errs = q->WriteBatch(bg, std::vector<Event>{Event(4), Event()});
  EXPECT_EQ(errs, (std::vector<Error>{Error(), ErrEmptyEvent()}));
  EXPECT_TRUE(q->WriteBatch(bg, {}).empty());
  EXPECT_FALSE(q->Close(bg));
  EXPECT_EQ(dst->Calls(),
            (std::vector<std::string>{"write:1", "write:2", "write:3", "write:4", "close"}));
  // On a closed queue an empty event still gets its own error rather than ErrSinkClosed().
  EXPECT_EQ(q->WriteBatch(bg, std::vector<Event>{Event(5), Event()}),
            (std::vector<Error>{ErrSinkClosed(), ErrEmptyEvent()}));
}

}  // namespace
}  // namespace diskmon::events
