/*
 * The tests drive a channel sink from one or two threads and check what reaches the reader and
 * which error the writer gets. Since any ready case may win a select, most checks first arrange
 * that just one outcome is possible, by leaving out the reader, filling the buffer or ending the
 * context beforehand. Results written by a second thread are read only after it is joined.
 */
#include "pkg/events/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace diskmon::events {
namespace {

// The context has already ended on return, so a write that cannot complete at once fails instead
// of blocking the test.
Context Cancelled() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  return ctx;
}

// True when a receive on c would complete now (a value or an end of stream).
bool ReadyToReceive(const Chan<Event>& c) {
  Event ev;
  bool ok = false;
  return TrySelect(Recv(c, &ev, &ok)) == 0;
}

TEST(ChannelTest, String) {
  EXPECT_EQ(NewChannel(0)->String(), "events.Channel(0)");
  EXPECT_EQ(NewChannel(5)->String(), "events.Channel(5)");
}

TEST(ChannelTest, HandOffWithoutReaderGivesContextError) {
  auto ch = NewChannel(0);
  // With capacity 0 and no reader the send can never complete, which leaves the ended context as
  // the only case ready.
  EXPECT_EQ(ch->Write(Cancelled(), Event(1)), ErrCanceled());
  EXPECT_FALSE(ReadyToReceive(ch->C())) << "the failed write delivered nothing";
}

TEST(ChannelTest, HandOffDeliversToReader) {
  auto ch = NewChannel(0);
  // The jthread joins when the test's scope ends, so the checks inside the reader have run before
  // the test is over.
  std::jthread reader([c = ch->C()] {
    auto ev = c.Recv();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(*ev->As<int>(), 7);
  });
  EXPECT_FALSE(ch->Write(Context::Background(), Event(7)));
}

TEST(ChannelTest, CloseEndsPendingAndLaterWrites) {
  auto ch = NewChannel(0);
  Error pending;
  // The writer may reach its select before or after Close; with no reader, both orders end in
  // ErrSinkClosed().
  std::jthread writer([&] { pending = ch->Write(Context::Background(), Event(1)); });
  EXPECT_FALSE(ch->Close(Context::Background()));
  writer.join();
  EXPECT_EQ(pending, ErrSinkClosed());
  EXPECT_EQ(ch->Write(Context::Background(), Event(2)), ErrSinkClosed());
  EXPECT_FALSE(ch->Close(Context::Background())) << "second Close";
  EXPECT_FALSE(ReadyToReceive(ch->C())) << "C reports no end of stream after Close";
  EXPECT_TRUE(TrySelect(Recv(ch->Done())) == 0) << "Done is closed";
}

TEST(ChannelTest, BufferKeepsOrderAndSurvivesClose) {
  auto ch = NewChannel(2);
  EXPECT_FALSE(TrySelect(Recv(ch->Done())) == 0);
  EXPECT_FALSE(ch->Write(Context::Background(), Event(1)));
  EXPECT_FALSE(ch->Write(Context::Background(), Event(2)));
  // Both slots are taken, so only the context can win. With a free slot the send would be ready
  // too, and the result would vary from run to run.
  EXPECT_EQ(ch->Write(Cancelled(), Event(3)), ErrCanceled()) << "buffer full";
  EXPECT_FALSE(ch->Close(Context::Background()));
  EXPECT_EQ(ch->Write(Context::Background(), Event(4)), ErrSinkClosed());
  // The events written before Close are still buffered and come out in the order they went in.
  EXPECT_EQ(*ch->C().TryRecv()->As<int>(), 1);
  EXPECT_EQ(*ch->C().TryRecv()->As<int>(), 2);
  EXPECT_FALSE(ReadyToReceive(ch->C()));
}

TEST(ChannelTest, RefusesTheEmptyEvent) {
  auto ch = NewChannel(1);
  EXPECT_EQ(ch->Write(Context::Background(), Event()), ErrEmptyEvent());
  EXPECT_FALSE(ReadyToReceive(ch->C()));
}

// A batch offered to a reader: a batch reader takes it in one hand-off; a
// reader taking one at a time takes some, and the rest fail with the reason
// the offer ended.
TEST(ChannelTest, WriteBatch) {
  struct TestCase {
    const char* name;
    bool closeAfterTwo;  // else the writer's context ends after two
  };
  for (const TestCase& tc :
       {TestCase{"closed after two", true}, TestCase{"ctx ends after two", false}}) {
    auto ch = NewChannel(0);
    auto [ctx, cancel] = WithCancel(Context::Background());
    const std::vector<Event> evs = {Event(1), Event(2), Event(3), Event(4)};
    std::vector<Error> errs;
    std::jthread writer([&, ctx = ctx] { errs = ch->WriteBatch(ctx, evs); });
    // Taking one event at a time without a buffer leaves 3 and 4 on offer, so the writer is still
    // waiting when the offer is ended below.
    std::optional<Event> a = ch->C().Recv();
    std::optional<Event> b = ch->C().Recv();
    ASSERT_TRUE(a && b) << tc.name;
    EXPECT_EQ(*a->As<int>(), 1) << tc.name;
    EXPECT_EQ(*b->As<int>(), 2) << tc.name;
    if (tc.closeAfterTwo) {
      ASSERT_FALSE(ch->Close(Context::Background()));
    } else {
      cancel();
    }
    writer.join();
    const Error end = tc.closeAfterTwo ? ErrSinkClosed() : ErrCanceled();
    EXPECT_EQ(errs, (std::vector<Error>{Error(), Error(), end, end})) << tc.name;
    // This is the first cancel in the closed case and a second one in the context case.
    cancel();
  }

  auto ch = NewChannel(0);
  const std::vector<Event> evs = {Event(1), Event(2), Event(3)};
  // The vector starts with an entry so that finding it empty later proves that WriteBatch assigned
  // its result.
  std::vector<Error> errs = {Error::New("not written")};
  std::jthread writer([&] { errs = ch->WriteBatch(Context::Background(), evs); });
  std::vector<Event> got;
  while (got.size() < evs.size()) Select(RecvAll(ch->C(), &got));
  writer.join();
  EXPECT_TRUE(errs.empty());
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*got[i].As<int>(), i + 1);
}

}  // namespace
}  // namespace diskmon::events
