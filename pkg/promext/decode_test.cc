/*
 * Feeds whole JSON bodies to the answer decoders and checks either the decoded result or the error
 * text. Ordinary bodies come from the promtest builders; raw literals are used where field order,
 * escapes, spacing or broken separators matter. Label texts are views into storage the result
 * keeps alive, so a result must outlive the comparison of its samples. The tests of large and
 * dropped answers also depend on state that outlives a call: the process-wide pools of parsers and
 * label blocks, refilled when a decoding ends or a result's storage is freed.
 */
#include "pkg/promext/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/promext/promtest/fake_prometheus.h"

namespace diskmon::promext {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Labels = std::vector<std::pair<std::string, std::string>>;

// Copies the views into owned strings, in document order, so a comparison checks order and
// duplicates as well as texts. With a labelCount of 0 the labels pointer is not read; it may be
// null when no block has been allocated yet.
Labels LabelsOf(const Sample& s) {
  Labels out;
  for (uint32_t i = 0; i < s.labelCount; ++i) {
    out.emplace_back(std::string(s.labels[i].name), std::string(s.labels[i].value));
  }
  return out;
}

TEST(DecodeQueryResponseTest, VectorSamplesWithLabelsAndValues) {
  const std::string body = R"({"status":"success","data":{"resultType":"vector","result":[
    {"metric":{"__name__":"cluster_csd_disk_info","csid":"1025","device":"sda"},"value":[1700000000.5,"1.5"]},
    {"metric":{},"value":[1700000000,"-2e-07"]},
    {"metric":{"a":"x"},"value":[1,"NaN"]},
    {"metric":{"b":"y"},"value":[1,"+Inf"]},
    {"metric":{"c":"z"},"value":[1,"-Inf"]},
    {"metric":{"d":"w"},"value":[1,"12345678901234567890"]}]}})";
  auto res = DecodeQueryResponse(body);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->type, ValueType::kVector);
  EXPECT_TRUE(res->warnings.empty());
  // Fatal on a mismatch, because the checks below index up to 5 and would read past a shorter
  // vector.
  ASSERT_EQ(res->vector.size(), 6u);

  const Sample& s0 = res->vector[0];
  EXPECT_THAT(LabelsOf(s0),
              ElementsAre(Labels::value_type{"__name__", "cluster_csd_disk_info"},
                          Labels::value_type{"csid", "1025"}, Labels::value_type{"device", "sda"}));
  EXPECT_EQ(s0.Get("csid"), "1025");
  // Get gives an empty text for an absent label, so Has is what tells a missing label from an
  // empty one.
  EXPECT_EQ(s0.Get("node"), "");
  EXPECT_TRUE(s0.Has("device"));
  EXPECT_FALSE(s0.Has("node"));
  EXPECT_EQ(s0.value, 1.5);

  EXPECT_EQ(res->vector[1].labelCount, 0u);
  EXPECT_EQ(res->vector[1].value, -2e-07);
  EXPECT_TRUE(std::isnan(res->vector[2].value));
  EXPECT_EQ(res->vector[3].value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(res->vector[4].value, -std::numeric_limits<double>::infinity());
  // The number is above the largest signed 64-bit integer, 9223372036854775807, and has more
  // digits than a double keeps. Equality still holds because the text and the literal round to the
  // same double.
  EXPECT_EQ(res->vector[5].value, 12345678901234567890.0);
  EXPECT_EQ(res->vector[5].Get("d"), "w");
}

// The raw literals pass the backslashes on to the decoder. For the key q\"k the scan in key()
// stops at the backslash and falls back to unescaped_key(), while "plain" and "kept" stay views
// into the body. Both kinds sit in one sample, so the order of labels must survive the mix.
TEST(DecodeQueryResponseTest, EscapedNamesAndValuesAreDecoded) {
  const std::string body =
      R"({"status":"success","data":{"resultType":"vector","result":[)"
      R"({"metric":{"q\"k":"a\"b","path":"C:\\dir","nl":"x\ny\tz","u":"\u00e9\u003c\u2028",)"
      R"("plain":"kept"},"value":[1,"2"]}]}})";
  auto res = DecodeQueryResponse(body);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->vector.size(), 1u);
  const Sample& s = res->vector[0];
  EXPECT_THAT(
      LabelsOf(s),
      ElementsAre(Labels::value_type{"q\"k", "a\"b"}, Labels::value_type{"path", "C:\\dir"},
                  Labels::value_type{"nl", "x\ny\tz"}, Labels::value_type{"u", "\u00e9<\u2028"},
                  Labels::value_type{"plain", "kept"}));
}

// Covers both homes of a label text: "plain" is a view into the body, and the escaped name is a
// copy in the storage's deque. The copy is needed because the reader unescapes into a buffer of
// its parser, which goes back to the pool when the call ends and is overwritten by the next
// decoding.
TEST(DecodeQueryResponseTest, ResultOwnsItsTextsAcrossLaterDecodes) {
  auto first =
      DecodeQueryResponse(promtest::VectorJSON({{{{"esc\"aped", "v\\1"}, {"plain", "p1"}}, "1"}}));
  ASSERT_TRUE(first) << first.error().Text();
  QueryResult copy = *first;
  first = Result<QueryResult>();  // drops the original; the copy shares the storage
  // Decoding again on this thread reuses the reader's buffers.
  auto second = DecodeQueryResponse(
      promtest::VectorJSON({{{{"esc\"aped", "OTHER\\2"}, {"plain", "p2"}}, "2"}}));
  ASSERT_TRUE(second) << second.error().Text();

  ASSERT_EQ(copy.vector.size(), 1u);
  EXPECT_THAT(LabelsOf(copy.vector[0]), ElementsAre(Labels::value_type{"esc\"aped", "v\\1"},
                                                    Labels::value_type{"plain", "p1"}));
  EXPECT_EQ(second->vector[0].Get("esc\"aped"), "OTHER\\2");
}

// Samples have 1 to 7 labels, 19995 in total, so about ten blocks of 2048 are filled. Seven
// samples take 28 labels, so samples 0 to 510 use 2044 slots and the next two bring that to 2047.
// Sample 513 has three labels: its first takes the last slot, and adding the second makes grow()
// move the first into the new block.
TEST(DecodeQueryResponseTest, ManySamplesKeepTheirOwnLabels) {
  // Enough labels to fill several storage blocks, with samples of varying
  // size so that block ends fall inside samples.
  std::vector<promtest::SampleSpec> specs;
  for (int i = 0; i < 5000; ++i) {
    promtest::SampleSpec s;
    for (int j = 0; j <= i % 7; ++j) {
      s.labels.emplace_back(fmt::format("l{}", j), fmt::format("{}/{}", i, j));
    }
    // The value repeats the index, so a sample paired with the wrong labels or out of place shows
    // up in the checks below.
    s.value = std::to_string(i);
    specs.push_back(std::move(s));
  }
  auto res = DecodeQueryResponse(promtest::VectorJSON(specs));
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->vector.size(), specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    ASSERT_EQ(LabelsOf(res->vector[i]), specs[i].labels) << "sample " << i;
    ASSERT_EQ(res->vector[i].value, static_cast<double>(i));
  }
}

// Each answer has 6000 labels, which take three full blocks. Dropping round 0 after round 1 puts
// its blocks in the pool, and round 2 takes them while round 1 is still alive.
TEST(DecodeQueryResponseTest, StorageOfADroppedResultServesLaterOnesOnly) {
  // Answers of several full label blocks each; the blocks of a dropped
  // result are kept for later answers and must not be those of one alive.
  auto answer = [](int round) {
    std::vector<promtest::SampleSpec> specs;
    for (int i = 0; i < 3000; ++i) {
      // The round is part of the label text, so a block overwritten by another round's labels
      // fails the comparison.
      specs.push_back({{{"a", fmt::format("{}/{}", round, i)}, {"b", "x"}}, std::to_string(i)});
    }
    return specs;
  };
  std::vector<std::vector<promtest::SampleSpec>> specs;
  std::vector<QueryResult> alive;
  for (int round = 0; round < 6; ++round) {
    specs.push_back(answer(round));
    auto res = DecodeQueryResponse(promtest::VectorJSON(specs.back()));
    ASSERT_TRUE(res) << res.error().Text();
    alive.push_back(std::move(*res));
    if (round % 2 == 1) alive[round - 1] = QueryResult();  // every other one is dropped
  }
  // Starts at 1 and steps by 2 because the even rounds were replaced by empty results.
  for (size_t r = 1; r < alive.size(); r += 2) {
    ASSERT_EQ(alive[r].vector.size(), specs[r].size());
    for (size_t i = 0; i < specs[r].size(); ++i) {
      ASSERT_EQ(LabelsOf(alive[r].vector[i]), specs[r][i].labels) << r << " " << i;
    }
  }
}

// The first block has at most 2048 slots, one of them taken by the small sample. When it fills,
// grow() allocates twice the labels being moved, at most 4094 slots, which is still short of 5000,
// so it must grow again. The small sample's pointer stays valid throughout because the storage
// keeps the outgrown blocks.
TEST(DecodeQueryResponseTest, SampleWithMoreLabelsThanABlock) {
  promtest::SampleSpec big;
  for (int j = 0; j < 5000; ++j) big.labels.emplace_back(fmt::format("n{}", j), "v");
  big.value = "3";
  auto res = DecodeQueryResponse(promtest::VectorJSON({{{{"small", "1"}}, "1"}, big}));
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->vector.size(), 2u);
  EXPECT_EQ(LabelsOf(res->vector[0]), (Labels{{"small", "1"}}));
  EXPECT_EQ(LabelsOf(res->vector[1]), big.labels);
}

// With a known type other than vector, readData passes over "result" without decoding it, and
// Finish asks for a result only from a vector.
TEST(DecodeQueryResponseTest, OtherResultTypesAreOnlyNamed) {
  struct Case {
    std::string body;
    ValueType type;
  } cases[] = {
      {promtest::MatrixJSON({{{{"a", "b"}}, "1"}}), ValueType::kMatrix},
      {promtest::ScalarJSON("42"), ValueType::kScalar},
      {promtest::StringJSON("text"), ValueType::kString},
  };
  for (const Case& c : cases) {
    auto res = DecodeQueryResponse(c.body);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->type, c.type) << c.body;
    EXPECT_TRUE(res->vector.empty()) << c.body;
  }
}

// Here "result" precedes "resultType", so the first pass only learns the type and a second one
// decodes the samples. The result is reset in between; otherwise the warnings, read in both
// passes, would appear twice. The space after "v" matters too, as text() has to trim it from the
// raw token before checking the closing quote.
TEST(DecodeQueryResponseTest, WarningsAndAnyKeyOrder) {
  const std::string body = R"( {
      "warnings" : [ "first \"w\"", "second" ],
      "data" : { "result" : [ { "value" : [ 1 , "7" ] , "metric" : { "k" : "v" } } ],
                 "resultType" : "vector" },
      "status" : "success" } )";
  auto res = DecodeQueryResponse(body);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_THAT(res->warnings, ElementsAre("first \"w\"", "second"));
  ASSERT_EQ(res->vector.size(), 1u);
  EXPECT_EQ(LabelsOf(res->vector[0]), (Labels{{"k", "v"}}));
  EXPECT_EQ(res->vector[0].value, 7);
}

// Each later duplicate would change the outcome if it counted: the second status would turn the
// answer into an error, and the second type and result would drop the sample.
TEST(DecodeQueryResponseTest, RepeatedFieldsCountTheFirstTime) {
  const std::string body =
      R"({"status":"success","status":"error","data":{"resultType":"vector",)"
      R"("result":[{"metric":{"a":"1"},"value":[1,"1"]}],"resultType":"scalar",)"
      R"("result":[]},"data":{},"warnings":["w"],"warnings":["x","y"]})";
  auto res = DecodeQueryResponse(body);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->type, ValueType::kVector);
  ASSERT_EQ(res->vector.size(), 1u);
  EXPECT_EQ(res->vector[0].Get("a"), "1");
  EXPECT_THAT(res->warnings, ElementsAre("w"));
}

// An empty result array is a success, whereas a vector answer with no "result" field at all fails
// in Finish.
TEST(DecodeQueryResponseTest, EmptyVector) {
  auto res = DecodeQueryResponse(promtest::VectorJSON({}));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->type, ValueType::kVector);
  EXPECT_TRUE(res->vector.empty());
}

// StatusError runs before Finish, so the server's own type and message are reported rather than a
// complaint about absent data.
TEST(DecodeQueryResponseTest, ErrorAnswerGivesTypeAndMessage) {
  auto res = DecodeQueryResponse(promtest::ErrorJSON("bad_data", "parse error at char 4"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "bad_data: parse error at char 4");
}

// The bodies fail at different stages. In the pair [1] the count ends at 1 instead of 2, and for
// "1.5x" std::from_chars stops at the x, short of the end. The separator cases break after fields
// already taken, so they fail only because the fields are walked to the end instead of stopping
// once enough is known.
TEST(DecodeQueryResponseTest, MalformedAnswersFail) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // part of the error text
  } cases[] = {
      {"html", "<html>Bad Gateway</html>", ""},
      {"empty", "", ""},
      {"truncated", R"({"status":"success","data":{"resultType":"vector","result":[{"metric":)",
       ""},
      {"no status", R"({"data":{"resultType":"vector","result":[]}})", ""},
      {"unknown status", R"({"status":"maybe"})", "unknown status \"maybe\""},
      {"no data", R"({"status":"success"})", ""},
      {"unknown type", R"({"status":"success","data":{"resultType":"tensor","result":[]}})",
       "unknown result type \"tensor\""},
      {"result not array", R"({"status":"success","data":{"resultType":"vector","result":{}}})",
       ""},
      {"sample without value",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{}}]}})",
       "without a value"},
      {"value not a pair",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1]}]}})",
       "pair"},
      {"value not a number",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"abc"]}]}})",
       "invalid sample value \"abc\""},
      {"value with trailing text",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1.5x"]}]}})",
       "invalid sample value"},
      {"value not a string",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,1.5]}]}})",
       ""},
      {"label value not a string",
       R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":1},"value":[1,"1"]}]}})",
       ""},
      {"warnings not strings",
       R"({"status":"success","data":{"resultType":"scalar","result":[1,"1"]},"warnings":[1]})",
       ""},
      // Broken separators after fields the decoder has already read.
      {"no comma after the result type",
       R"({"status":"success","data":{"resultType":"scalar""x"}})", ""},
      {"no comma after the result",
       R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]"x"}})", ""},
      {"no comma after data", R"({"data":{"resultType":"scalar"}"x","status":"success"})", ""},
      {"no colon after warnings",
       R"({"status":"success","data":{"resultType":"vector","result":[]},"warnings" "a"})", ""},
      {"no comma after the status", R"({"status":"success" "data":{"resultType":"scalar"}})", ""},
  };
  for (const Case& c : cases) {
    auto res = DecodeQueryResponse(c.body);
    ASSERT_FALSE(res) << c.name;
    // Both Malformed overloads write this prefix, while a server error reads "type: message", so
    // it shows that decoding itself failed.
    EXPECT_THAT(res.error().Text(), StartsWith("decoding answer: ")) << c.name;
    EXPECT_THAT(res.error().Text(), HasSubstr(c.want)) << c.name;
  }
}

// The newlines and quotes have to survive JSON escaping and unescaping byte for byte. The text is
// returned as a string of its own, since the body is gone when the call returns.
TEST(DecodeConfigResponseTest, ReturnsTheYAMLText) {
  const std::string yaml = "global:\n  scrape_interval: 15s\n  external_labels: {dc: \"x\"}\n";
  auto res = DecodeConfigResponse(promtest::ConfigJSON(yaml));
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(*res, yaml);
}

TEST(DecodeConfigResponseTest, Failures) {
  auto apiErr = DecodeConfigResponse(promtest::ErrorJSON("internal", "boom"));
  ASSERT_FALSE(apiErr);
  EXPECT_EQ(apiErr.error().Text(), "internal: boom");

  // In the last three bodies the YAML text has already been read when the failure is found: a
  // missing comma inside data, one after data, and no status. A text in hand must not be returned
  // until the whole envelope has been accepted.
  for (const char* body : {
           R"({"status":"success","data":{}})",
           R"({"status":"success","data":{"yaml":1}})",
           R"({"status":"success","data":"global: {}"})",
           R"({"status":"success","data":{"yaml":"a: 1""x"}})",
           R"({"data":{"yaml":"a: 1"}"x","status":"success"})",
           R"({"data":{"yaml":"a: 1"}})",
       }) {
    auto res = DecodeConfigResponse(body);
    ASSERT_FALSE(res) << body;
    EXPECT_THAT(res.error().Text(), StartsWith("decoding answer: ")) << body;
  }
}

// A well-formed success answer gives nullopt just as plain text does. In the last two bodies a
// comma is missing, and ReadEnvelope's failure discards whatever fields were already read, even a
// status of "error".
TEST(DecodeErrorResponseTest, OnlyErrorAnswersGiveAnError) {
  auto err = DecodeErrorResponse(promtest::ErrorJSON("execution", "query timed out"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "execution: query timed out");

  EXPECT_FALSE(DecodeErrorResponse("Internal Server Error\n").has_value());
  EXPECT_FALSE(DecodeErrorResponse(promtest::VectorJSON({})).has_value());
  EXPECT_FALSE(DecodeErrorResponse("").has_value());
  EXPECT_FALSE(DecodeErrorResponse(R"({"status":"error" "error":"m"})").has_value());
  EXPECT_FALSE(DecodeErrorResponse(R"({"error":"m","errorType":"t""x","status":"error"})"));
}

// The first four names are the spellings ParseValueType accepts as a result type; "none" as a
// result type in an answer is refused as unknown.
TEST(TypeNameTest, Names) {
  EXPECT_EQ(TypeName(ValueType::kVector), "vector");
  EXPECT_EQ(TypeName(ValueType::kMatrix), "matrix");
  EXPECT_EQ(TypeName(ValueType::kScalar), "scalar");
  EXPECT_EQ(TypeName(ValueType::kString), "string");
  EXPECT_EQ(TypeName(ValueType::kNone), "none");
}

}  // namespace
}  // namespace diskmon::promext
