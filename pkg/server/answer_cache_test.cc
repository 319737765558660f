#include "pkg/server/answer_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "pkg/platform/chan/chan.h"

namespace diskmon::server {
namespace {

std::shared_ptr<const monitor::CS> record(int64_t id) {
  return std::make_shared<const monitor::CS>(monitor::newCS(id));
}

// "ids:1,2," for the list and "rows:..." for the health answer.
std::string ids(const char* prefix, const csList& cses) {
  std::string out = prefix;
  for (const auto& cs : cses) out += std::to_string(cs->ID) + ",";
  return out;
}

TEST(AnswerCacheTest, EncodedOncePerChangeOfTheRecords) {
  int encoded = 0;
  answerCache cache({[&](const csList& c) { return ids("ids:", c); },
                     [&](const csList& c) { return ids("rows:", c); }});
  cache.encodedHookForTest = [&](answerCache::Kind) { ++encoded; };
  EXPECT_EQ(cache.Answer(answerCache::kCSList), nullptr) << "no records held";

  auto a = record(1), b = record(2);
  struct Step {
    std::string what;
    csList update;  // empty: Clear
    bool changes;
    std::string list;
  };
  const Step steps[] = {
      {"first records", {a, b}, true, "ids:1,2,"},
      {"the same records", {a, b}, false, "ids:1,2,"},
      {"another order", {b, a}, true, "ids:2,1,"},
      {"a new record for a CS", {record(2), a}, true, "ids:2,1,"},
      {"none", {}, true, ""},
  };
  std::shared_ptr<const http::SharedBody> last;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = encoded;
    if (s.update.empty()) {
      cache.Clear();
      EXPECT_EQ(cache.Answer(answerCache::kCSList), nullptr);
      EXPECT_EQ(cache.Records(), nullptr);
      continue;
    }
    EXPECT_EQ(cache.Update(s.update), s.changes);
    auto first = cache.Answer(answerCache::kCSList);
    auto again = cache.Answer(answerCache::kCSList);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, again) << "shared until the next change";
    EXPECT_EQ(first->Identity(), s.list);
    EXPECT_EQ(first != last, s.changes);
    EXPECT_EQ(encoded - before, s.changes ? 1 : 0);
    last = first;
    EXPECT_EQ(*cache.Records(), s.update);
  }
  ASSERT_TRUE(cache.Update({a}));
  EXPECT_EQ(cache.Answer(answerCache::kHealth)->Identity(), "rows:1,");

  // A source that keeps its records as one list gives the same list again
  // while they are unchanged.
  const int before = encoded;
  auto shared = std::make_shared<const csList>(csList{a, b});
  ASSERT_TRUE(cache.Update(shared));
  EXPECT_EQ(cache.Records(), shared) << "held as given, not copied";
  EXPECT_FALSE(cache.Update(shared));
  EXPECT_FALSE(cache.Update(csList{a, b})) << "an equal list is no change either";
  EXPECT_EQ(cache.Records(), shared);
  EXPECT_EQ(cache.Answer(answerCache::kCSList)->Identity(), "ids:1,2,");
  EXPECT_EQ(encoded - before, 1);
}

// An answer is kept while the records change once (it answers requests
// while the next one is encoded) and let go when they change again without
// a request for it.
TEST(AnswerCacheTest, AnAnswerNobodyAsksForIsLetGo) {
  answerCache cache({[](const csList& c) { return ids("ids:", c); },
                     [](const csList& c) { return ids("rows:", c); }});
  ASSERT_TRUE(cache.Update({record(1)}));
  std::weak_ptr<const http::SharedBody> first = cache.Answer(answerCache::kCSList);
  std::weak_ptr<const http::SharedBody> rows = cache.Answer(answerCache::kHealth);
  ASSERT_FALSE(first.expired());
  ASSERT_TRUE(cache.Update({record(2)}));
  EXPECT_FALSE(first.expired()) << "kept while the next answer may be encoded";
  EXPECT_FALSE(rows.expired());
  std::weak_ptr<const http::SharedBody> second = cache.Answer(answerCache::kCSList);
  ASSERT_TRUE(cache.Update({record(3)}));
  EXPECT_TRUE(first.expired()) << "replaced by the answer of the records after it";
  EXPECT_TRUE(rows.expired()) << "nobody asked for it since";
  EXPECT_FALSE(second.expired()) << "asked for while its records were current";
  ASSERT_TRUE(cache.Update({record(4)}));
  EXPECT_TRUE(second.expired());
  EXPECT_EQ(cache.Answer(answerCache::kCSList)->Identity(), "ids:4,");
}

// CONCURRENCY: a request that comes while another one encodes the answer of
// new records gets the answer of the records before, whole, without waiting.
TEST(AnswerCacheTest, RequestDuringAnEncodingGetsTheOldAnswerWhole) {
  Chan<Unit> encoding{0}, release{0};
  std::atomic<bool> block{false};
  answerCache cache({[&](const csList& c) {
                       if (block.load()) {
                         encoding.Send(Unit{});
                         release.Recv();
                       }
                       return ids("ids:", c);
                     },
                     [&](const csList& c) { return ids("rows:", c); }});
  ASSERT_TRUE(cache.Update({record(1)}));
  auto old = cache.Answer(answerCache::kCSList);
  ASSERT_EQ(old->Identity(), "ids:1,");

  ASSERT_TRUE(cache.Update({record(1), record(2)}));
  block = true;
  std::shared_ptr<const http::SharedBody> fresh;
  std::jthread encoder([&] { fresh = cache.Answer(answerCache::kCSList); });
  encoding.Recv();
  auto during = cache.Answer(answerCache::kCSList);
  EXPECT_EQ(during, old);
  EXPECT_EQ(during->Identity(), "ids:1,");
  release.Send(Unit{});
  encoder.join();
  EXPECT_EQ(fresh->Identity(), "ids:1,2,");
  EXPECT_EQ(cache.Answer(answerCache::kCSList), fresh);
}

// CONCURRENCY: requests that come while the first answer of new records is
// encoded, with no answer made before to give them, wait for that encoding
// instead of each making a copy of its own.
TEST(AnswerCacheTest, RequestWithoutAnEarlierAnswerWaitsForTheEncoding) {
  Chan<Unit> encoding{0}, release{0}, waiting{1}, waiterDone{1};
  std::atomic<int> encoded{0};
  answerCache cache({[&](const csList& c) {
                       if (encoded.fetch_add(1) == 0) {
                         encoding.Send(Unit{});
                         release.Recv();
                       }
                       return ids("ids:", c);
                     },
                     [&](const csList& c) { return ids("rows:", c); }});
  cache.waitingHookForTest = [&](answerCache::Kind) { waiting.TrySend(Unit{}); };
  ASSERT_TRUE(cache.Update({record(1)}));
  std::shared_ptr<const http::SharedBody> first, second;
  std::jthread encoder([&] { first = cache.Answer(answerCache::kCSList); });
  encoding.Recv();
  std::jthread waiter([&] {
    second = cache.Answer(answerCache::kCSList);
    waiterDone.Send(Unit{});
  });
  EXPECT_EQ(Select(Recv(waiting), Recv(waiterDone)), 0) << "the request made an answer of its own";
  release.Send(Unit{});
  encoder.join();
  waiter.join();
  EXPECT_EQ(encoded.load(), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->Identity(), "ids:1,");
}

// CONCURRENCY: records replaced while requests run; every answer is whole
// and belongs to one of the record lists.
TEST(AnswerCacheTest, AnswersStayWholeWhileRecordsChange) {
  answerCache cache({[](const csList& c) { return ids("ids:", c); },
                     [](const csList& c) { return ids("rows:", c); }});
  std::vector<csList> lists;
  std::set<std::string> valid;
  for (int n = 1; n <= 20; ++n) {
    csList l;
    for (int i = 1; i <= n; ++i) l.push_back(record(i));
    valid.insert(ids("ids:", l));
    lists.push_back(std::move(l));
  }
  ASSERT_TRUE(cache.Update(lists[0]));
  std::atomic<bool> done{false};
  auto request = [&] {
    while (!done.load()) {
      auto body = cache.Answer(answerCache::kCSList);
      ASSERT_TRUE(body);
      EXPECT_TRUE(valid.contains(std::string(body->Identity()))) << body->Identity();
    }
  };
  std::jthread r1(request), r2(request);
  for (int round = 0; round < 50; ++round) {
    for (const csList& l : lists) cache.Update(l);
  }
  done = true;
}

}  // namespace
}  // namespace diskmon::server
