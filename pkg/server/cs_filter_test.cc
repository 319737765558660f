/*
 * Checks how a raw query becomes a CSFilter and which CSes the matcher made from a filter accepts.
 * The table test runs each query through decodeCSFilter and compares either the whole error text
 * or the decoded IDs and nodes, order included. The matcher test goes around the decoder: it
 * builds filters by hand and runs them over four fixed records, with node() turning text into the
 * UUIDs both need.
 */
#include "pkg/server/cs_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/monitor/cs.h"

namespace diskmon::server {
namespace {

// Both texts are in the lower-case, hyphenated form, because the table compares them with what
// String() gives, whatever form the query used.
const char kNodeA[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const char kNodeB[] = "00000000-0000-0000-0000-0000000000ff";

uuid::UUID node(const char* text) { return uuid::Parse(text).value(); }

TEST(DecodeCSFilterTest, Table) {
  struct TestCase {
    std::string query;
    // Order counts: values of one key spelling keep their query order, and spellings follow each
    // other in byte order, so "ID=5&Id=6" gives 5, 6 because 'D' sorts before 'd'.
    std::vector<int64_t> wantIDs;
    std::vector<std::string> wantNodes;
    std::string wantErr;  // "" for success
  };
  // Positions count empty values too: in "id=&id=y" the skipped first value takes index 0, so the
  // error names index 1. Node values are not split at commas, so two joined UUIDs are one text of
  // 36 + 1 + 36 = 73 characters. The last case has three failing keys, sorted "ID", "id", "node";
  // "ID" fails at its second value, hence index 1 and 2 other errors.
  const TestCase cases[] = {
      {"", {}, {}, ""},
      {"foo=1", {}, {}, ""},
      {"id=7", {7}, {}, ""},
      {"id=1,2", {1, 2}, {}, ""},
      {"id=1&id=2", {1, 2}, {}, ""},
      {"id=-3&id=%2B4", {-3, 4}, {}, ""},
      {"id=1,,2,", {1, 2}, {}, ""},
      {"ID=5&Id=6", {5, 6}, {}, ""},
      {"id=7&node=", {7}, {}, ""},
      {"id=&id=8", {8}, {}, ""},
      {"id=9223372036854775807&id=-9223372036854775808", {INT64_MAX, INT64_MIN}, {}, ""},
      {std::string("node=") + kNodeA, {}, {kNodeA}, ""},
      // Keys are taken in byte order: "NODE" before "node".
      {std::string("node={") + kNodeA + "}&NODE=urn:uuid:" + kNodeB, {}, {kNodeB, kNodeA}, ""},
      {"node=6BA7B8109DAD11D180B400C04FD430C8", {}, {kNodeA}, ""},
      {std::string("id=1&node=") + kNodeB, {1}, {kNodeB}, ""},
      // Failures.
      {"id=x", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"id=1&id=y", {}, {}, "schema: error converting value for index 1 of \"id\""},
      {"id=&id=y", {}, {}, "schema: error converting value for index 1 of \"id\""},
      {"Id=1,x", {}, {}, "schema: error converting value for index 0 of \"Id\""},
      {"id=1.5", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"id=9223372036854775808", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"id=+-1", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"id=%201", {}, {}, "schema: error converting value for index 0 of \"id\""},
      // A broken escape in a value is a value that does not decode.
      {"id=%", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"id=%4", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"id=1&id=%zz", {}, {}, "schema: error converting value for index 1 of \"id\""},
      {"id=1,%", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"%69d=%", {}, {}, "schema: error converting value for index 0 of \"id\""},
      {"node=%",
       {},
       {},
       "schema: error converting value for index 0 of \"node\". Details: invalid URL escape "
       "\"%\""},
      // A key that does not decode names no key of the filter.
      {"i%d=1&id=2", {2}, {}, ""},
      {"foo=%&id=3", {3}, {}, ""},
      {"node=not-a-uuid",
       {},
       {},
       "schema: error converting value for index 0 of \"node\". Details: invalid UUID length: 10"},
      {std::string("node=") + kNodeA + "," + kNodeB,
       {},
       {},
       "schema: error converting value for index 0 of \"node\". Details: invalid UUID length: 73"},
      // Several failing keys: the first in key order, and a count of the rest.
      {"node=x&id=y",
       {},
       {},
       "schema: error converting value for index 0 of \"id\" (and 1 other error)"},
      {"node=x&id=y&ID=1&ID=z",
       {},
       {},
       "schema: error converting value for index 1 of \"ID\" (and 2 other errors)"},
  };
  for (const TestCase& tc : cases) {
    SCOPED_TRACE(tc.query);
    Result<CSFilter> f = decodeCSFilter(tc.query);
    // A failed result holds no filter, so the case ends here and its wantIDs and wantNodes are not
    // looked at.
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Text(), tc.wantErr);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->IDs, tc.wantIDs);
    std::vector<std::string> nodes;
    for (const uuid::UUID& n : f->Nodes) nodes.push_back(n.String());
    EXPECT_EQ(nodes, tc.wantNodes);
  }
}

TEST(CSFilterMatcherTest, AcceptsAnyOfTheIDsOrNodes) {
  auto record = [](int64_t id, const char* nodeText) {
    monitor::CS cs = monitor::newCS(id);
    cs.NodeID = node(nodeText);
    return std::make_shared<const monitor::CS>(std::move(cs));
  };
  std::vector<std::shared_ptr<const monitor::CS>> all = {record(1, kNodeA), record(2, kNodeA),
                                                         record(3, kNodeB), record(4, kNodeB)};
  // Needs a filter that names something, since the matcher is dereferenced without a null check.
  // The event has to hold a shared pointer to a const CS, the type the matcher asks for; it
  // rejects an event of another type.
  auto selected = [&](const CSFilter& f) {
    std::vector<int64_t> ids;
    std::shared_ptr<events::Matcher> m = f.Matcher();
    for (const auto& cs : all) {
      if (m->Match(events::Event(cs))) ids.push_back(cs->ID);
    }
    return ids;
  };

  EXPECT_EQ(CSFilter{}.Matcher(), nullptr);
  EXPECT_EQ(selected(CSFilter{.IDs = {3, 9}, .Nodes = {}}), (std::vector<int64_t>{3}));
  EXPECT_EQ(selected(CSFilter{.IDs = {}, .Nodes = {node(kNodeA)}}), (std::vector<int64_t>{1, 2}));
  // Either side is enough: 4 is selected by its ID, 1 and 2 by their node, and 3 has neither.
  EXPECT_EQ(selected(CSFilter{.IDs = {4}, .Nodes = {node(kNodeA)}}),
            (std::vector<int64_t>{1, 2, 4}));
  // An ID that no record has still gives a matcher, one that accepts none of them, unlike the null
  // of an empty filter.
  EXPECT_EQ(selected(CSFilter{.IDs = {7}, .Nodes = {}}), (std::vector<int64_t>{}));
}

}  // namespace
}  // namespace diskmon::server
