/*
 * Checks the configuration from the built-in values up to whole files, through the functions of
 * config.h. The first tests call the defaults and NewRules directly; tables of YAML texts then go
 * through decodeAnalyzersConfig, and the last tests read real files with readAnalyzersConfig.
 * Expected records are built by editing a fresh copy of the defaults and compared as a whole, so a
 * change in a field the case does not mention fails as well. The error tables compare complete
 * messages, positions included, so rewording a message in config.cc means updating them.
 */
#include "pkg/analyzer/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/platform/fstest/temp_dir.h"

namespace diskmon::analyzer {
namespace {

// A file in a fresh temporary directory, removed with the fixture.
class TempFile {
 public:
  // Members are initialized before this body runs, so path_ is ready. The stream is a temporary
  // that closes at the end of the statement, so the contents are on disk before a test reads them.
  explicit TempFile(const std::string& contents) { std::ofstream(path_) << contents; }
  const std::string& path() const { return path_; }

 private:
  fstest::TempDir dir_;
  // Must stay below dir_: members are initialized in the order of declaration, and this one asks
  // dir_ for its path.
  const std::string path_ = dir_.File("analyzers.yml");
};

// The weight and limit of every row of the table, by ID.
std::map<int, std::pair<double, double>> weightsAndLimits(const std::map<int, attribute>& t) {
  // Names are left out, so the tests that care about them check them separately.
  std::map<int, std::pair<double, double>> out;
  for (const auto& [id, a] : t) out[id] = {a.Weight, a.Limit};
  return out;
}

TEST(ConfigTest, DefaultsAreTheBuiltInValues) {
  AnalyzersConfig d = defaultAnalyzersConfig();
  // Exact comparison of doubles works here because both sides come from the same literals, with no
  // arithmetic between.
  EXPECT_EQ(d.SlowDisk.HDD.Latency, (latencyThresholds{0.02, 0.1}));
  EXPECT_EQ(d.SlowDisk.SSD.Latency, (latencyThresholds{0.002, 0.1}));
  EXPECT_EQ(d.SlowCS.Latency, (latencyThresholds{0.03, 0.3}));
  EXPECT_EQ(d.SCSIFailures.Weight, 4);
  EXPECT_EQ(d.SCSIFailures.Limit, 70);
  EXPECT_TRUE(d.SMART.Attributes.empty());

  // The table's numbers are spelled out here, while later tests take builtinSMARTAttributes() as
  // their baseline and would follow a changed row without failing.
  std::map<int, std::pair<double, double>> want = {{5, {2, 70}},   {187, {1, 70}}, {188, {1, 20}},
                                                   {197, {1, 70}}, {198, {1, 70}}, {233, {1, 100}}};
  EXPECT_EQ(weightsAndLimits(builtinSMARTAttributes()), want);
  EXPECT_EQ(builtinSMARTAttributes().at(188).Name, "Command Timeout");
}

TEST(ConfigTest, SetDefaultsKeepsTheAttributeEntries) {
  AnalyzersConfig c;
  c.SMART.Attributes[5] = {"x", 1, 2};
  // A value that differs from the default of 0.03, to show that setDefaults overwrites thresholds
  // while the entry for 5 survives.
  c.SlowCS.Latency.Ok = 9;
  setDefaults(c);
  AnalyzersConfig want = defaultAnalyzersConfig();
  want.SMART.Attributes[5] = {"x", 1, 2};
  EXPECT_EQ(c, want);
}

// Calls NewRules without decoding, so the checks on attribute IDs do not run and the skipping in
// setSMARTAttributes can be seen.
TEST(ConfigTest, RulesResolveTheAttributeEntries) {
  AnalyzersConfig c = defaultAnalyzersConfig();
  c.SlowCS.Latency.Ok = 0.05;
  // A limit of 0 is a real value and replaces the row's 70; it does not mean "not given".
  c.SMART.Attributes[5] = {"", 3, 0};
  c.SMART.Attributes[188] = {"Timeouts", 2, 30};
  c.SMART.Attributes[7] = {"", 1, 1};  // no such row: skipped
  const std::shared_ptr<const Rules> r = NewRules(c);
  // The record keeps the entry for 7 even though the table has no row for it.
  EXPECT_EQ(r->analyzersConfig, c);
  std::map<int, std::pair<double, double>> want = weightsAndLimits(builtinSMARTAttributes());
  want[5] = {3, 0};
  want[188] = {2, 30};
  // Comparing whole maps also shows that no row 7 was added and that the other four rows kept
  // their numbers.
  EXPECT_EQ(weightsAndLimits(r->smartAttributes), want);
  EXPECT_EQ(r->smartAttributes.at(188).Name, "Command Timeout") << "names are not copied";

  const std::shared_ptr<const Rules> d = DefaultRules();
  EXPECT_EQ(d->analyzersConfig, defaultAnalyzersConfig());
  EXPECT_EQ(weightsAndLimits(d->smartAttributes), weightsAndLimits(builtinSMARTAttributes()));
}

// One accepted text. The name goes into the failure trace, since all cases share one loop.
struct DecodeCase {
  const char* name;
  const char* yaml;
  // Applied to the defaults to give the expected record.
  std::function<void(AnalyzersConfig&)> want;
};

// Covers the difference between a key left out, a key set to 0 and a key left empty, at the level
// of leaves, sections and attribute entries.
TEST(ConfigTest, DecodesOverTheDefaults) {
  const DecodeCase cases[] = {
      {"empty file", "", [](AnalyzersConfig&) {}},
      {"comments only", "# nothing here\n", [](AnalyzersConfig&) {}},
      {"one leaf keeps its siblings", "Slow CS:\n  latency:\n    ok: 0.05\n",
       [](AnalyzersConfig& c) { c.SlowCS.Latency.Ok = 0.05; }},
      {"zero replaces the default", "Slow Disk:\n  HDD:\n    latency:\n      ok: 0\n",
       [](AnalyzersConfig& c) { c.SlowDisk.HDD.Latency.Ok = 0; }},
      {"empty leaf is zero", "SCSI Failures:\n  weight:\n",
       [](AnalyzersConfig& c) { c.SCSIFailures.Weight = 0; }},
      {"empty section zeroes it", "SCSI Failures:\n",
       [](AnalyzersConfig& c) { c.SCSIFailures = {}; }},
      {"tilde is empty", "SCSI Failures: ~\n", [](AnalyzersConfig& c) { c.SCSIFailures = {}; }},
      {"unknown keys are ignored at every level",
       "Fast Disk: {latency: 1}\nSlow CS:\n  latency: {ok: 0.04, median: x}\n  owner: ops\n",
       [](AnalyzersConfig& c) { c.SlowCS.Latency.Ok = 0.04; }},
      {"keys match with their case",
       "slow cs:\n  latency: {ok: 0.04}\nSCSI failures: {weight: 1}\n", [](AnalyzersConfig&) {}},
      {"ok above fatal reverses the line", "Slow CS: {latency: {ok: 0.5, fatal: 0.1}}\n",
       [](AnalyzersConfig& c) {
         // Here the line is 2.5 * x - 0.25: a latency of 0.1 gives 0, 0.3 gives 0.5 and 0.5 gives
         // 1. The pair is accepted because validate refuses only equal values.
         c.SlowCS.Latency = {0.5, 0.1};
       }},
      {"attribute entry from nothing", "SMART:\n  attributes:\n    5:\n      weight: 3\n",
       [](AnalyzersConfig& c) {
         // The limit is 0 and not the 70 of the built-in row, as the entry does not start from the
         // table.
         c.SMART.Attributes[5] = {"", 3, 0};
       }},
      {"attribute entry with every key",
       "SMART:\n  attributes:\n    188: {name: Command Timeout, weight: 1, limit: 20}\n",
       [](AnalyzersConfig& c) {
         // The name is kept in the record, although it does not reach the resolved table.
         c.SMART.Attributes[188] = {"Command Timeout", 1, 20};
       }},
      {"empty attribute entry", "SMART:\n  attributes:\n    197:\n",
       [](AnalyzersConfig& c) { c.SMART.Attributes[197] = {}; }},
      {"numbers in every YAML form",
       "SCSI Failures: {weight: 1e1, limit: !!float 35}\nSlow CS: {latency: {ok: .5, fatal: "
       "-1.5E-1}}\n",
       [](AnalyzersConfig& c) {
         // 1e1 is a plain scalar worth 10; !!float 35 carries the float tag, the other kind
         // numberTagged lets through here.
         c.SCSIFailures = {10, 35};
         // -1.5E-1 is -0.15: decoding requires finite numbers but sets no lower bound.
         c.SlowCS.Latency = {0.5, -0.15};
       }},
      {"a name may be any scalar",
       "SMART:\n  attributes:\n    5: {name: 12, weight: 2, limit: 70}\n",
       [](AnalyzersConfig& c) {
         // The characters are taken as written, so the number 12 becomes the text "12".
         c.SMART.Attributes[5] = {"12", 2, 70};
       }},
  };
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<AnalyzersConfig> got = decodeAnalyzersConfig(tc.yaml);
    // Must be an ASSERT, because *got below needs a value. It leaves the whole test, so the cases
    // after a failing one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // A new copy for each case, so one case's edits do not carry over into the next.
    AnalyzersConfig want = defaultAnalyzersConfig();
    tc.want(want);
    EXPECT_EQ(*got, want);
  }
}

// One refused text, shared by the decoding errors and by the checks that follow decoding.
struct FailCase {
  const char* name;
  const char* yaml;
  const char* error;  // the whole text
};

// Positions count from 1 and point at the offending value: in "    ok: fast" the word follows
// eight characters, hence column 9. For a bad attribute ID or a repeated key they point at the
// key, and for a repeat at its second use. The path names the mapping that holds a repeated key,
// but the value itself when its kind is wrong.
TEST(ConfigTest, RefusesWrongKindsAndBrokenYAML) {
  const FailCase cases[] = {
      {"word for a number", "Slow CS:\n  latency:\n    ok: fast\n",
       R"(failed to unmarshal: line 3, column 9: Slow CS > latency > ok: expected a number, found "fast")"},
      {"quoted number is a text", "SCSI Failures: {weight: \"4\"}\n",
       R"(failed to unmarshal: line 1, column 25: SCSI Failures > weight: expected a number, found "4")"},
      {"list for a mapping", "Slow Disk:\n  - HDD\n",
       R"(failed to unmarshal: line 2, column 3: Slow Disk: expected a mapping, found a sequence)"},
      {"mapping for a number", "SCSI Failures: {limit: {a: 1}}\n",
       R"(failed to unmarshal: line 1, column 24: SCSI Failures > limit: expected a number, found a mapping)"},
      {"scalar for a section", "Slow CS: 0.3\n",
       R"(failed to unmarshal: line 1, column 10: Slow CS: expected a mapping, found "0.3")"},
      {"scalar document", "just text\n",
       R"(failed to unmarshal: line 1, column 1: document: expected a mapping, found "just text")"},
      {"non-integer attribute ID", "SMART:\n  attributes:\n    5.5: {weight: 1}\n",
       R"(failed to unmarshal: line 3, column 5: SMART > attributes: expected an integer SMART attribute ID, found "5.5")"},
      {"word as attribute ID", "SMART:\n  attributes:\n    realloc: {weight: 1}\n",
       R"(failed to unmarshal: line 3, column 5: SMART > attributes: expected an integer SMART attribute ID, found "realloc")"},
      {"list as attribute entry", "SMART:\n  attributes:\n    5: [1, 2]\n",
       R"(failed to unmarshal: line 3, column 8: SMART > attributes > 5: expected a mapping, found a sequence)"},
      {"list as name", "SMART:\n  attributes:\n    5: {name: [a]}\n",
       R"(failed to unmarshal: line 3, column 15: SMART > attributes > 5 > name: expected a text, found a sequence)"},
      {"unclosed flow", "Slow CS: {latency: [\n",
       "failed to unmarshal: line 2, column 1: end of sequence flow not found"},
      {"NaN threshold", "Slow Disk:\n  HDD:\n    latency: {ok: .nan}\n",
       R"(failed to unmarshal: line 3, column 19: Slow Disk > HDD > latency > ok: expected a finite number, found ".nan")"},
      {"infinite threshold", "Slow CS: {latency: {fatal: .inf}}\n",
       R"(failed to unmarshal: line 1, column 28: Slow CS > latency > fatal: expected a finite number, found ".inf")"},
      {"negative infinity", "SCSI Failures: {limit: -.Inf}\n",
       R"(failed to unmarshal: line 1, column 24: SCSI Failures > limit: expected a finite number, found "-.Inf")"},
      {"NaN attribute weight", "SMART: {attributes: {5: {weight: .NaN}}}\n",
       R"(failed to unmarshal: line 1, column 34: SMART > attributes > 5 > weight: expected a finite number, found ".NaN")"},
      {"top-level key twice", "Slow CS: {latency: {ok: 0.1}}\nSlow CS: {latency: {ok: 0.2}}\n",
       R"(failed to unmarshal: line 2, column 1: document: key "Slow CS" is given twice)"},
      {"leaf twice", "Slow CS:\n  latency:\n    ok: 0.1\n    fatal: 0.5\n    ok: 0.2\n",
       R"(failed to unmarshal: line 5, column 5: Slow CS > latency: key "ok" is given twice)"},
      {"attribute ID twice", "SMART:\n  attributes:\n    5: {weight: 1}\n    5: {limit: 2}\n",
       R"(failed to unmarshal: line 4, column 5: SMART > attributes: key "5" is given twice)"},
      {"unknown key twice", "Slow CS: {owner: a, owner: b}\n",
       R"(failed to unmarshal: line 1, column 21: Slow CS: key "owner" is given twice)"},
  };
  for (const FailCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<AnalyzersConfig> got = decodeAnalyzersConfig(tc.yaml);
    ASSERT_FALSE(got.has_value());
    // Compares the full text, so a shifted line or column fails as well as a changed wording.
    EXPECT_EQ(got.error().Text(), tc.error);
  }
}

// Places a misspelt key at three depths: top level, inside a latency pair and inside an attribute
// entry. The value of an unknown key is not descended into, so HDD below "Slow Dsik" is not
// reported on its own.
TEST(ConfigTest, ReportsTheKeysItIgnores) {
  std::vector<unknownKey> unknown;
  Result<AnalyzersConfig> got = decodeAnalyzersConfig(
      "Slow Dsik:\n  HDD: {latency: {ok: 1}}\n"
      "Slow CS:\n  latency: {ok: 0.04, median: x}\n"
      "SMART: {attributes: {5: {weight: 1, limt: 3}}}\n",
      &unknown);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The known key beside the unknown "median" still takes effect.
  EXPECT_EQ(got->SlowCS.Latency.Ok, 0.04);
  // In the order of the text, with the line of the key itself; the five lines are counted across
  // the joined literals.
  const std::vector<unknownKey> want = {
      {"Slow Dsik", "document", 1},
      {"median", "Slow CS > latency", 4},
      {"limt", "SMART > attributes > 5", 5},
  };
  EXPECT_EQ(unknown, want);

  // Passes the same vector, still holding three entries, to show that a successful decoding
  // replaces the list.
  ASSERT_TRUE(decodeAnalyzersConfig("Slow CS: {latency: {ok: 0.04}}\n", &unknown).has_value());
  EXPECT_TRUE(unknown.empty()) << "a second decoding reports only its own keys";
}

// Hostile nesting ends in an error, not in a stack overflow.
TEST(ConfigTest, DeepNestingIsRefused) {
  // Tries both kinds of flow bracket, one at the top level and one as the value of a known
  // section.
  for (const std::string& text :
       {std::string(100'000, '['), "Slow CS: " + std::string(100'000, '{')}) {
    Result<AnalyzersConfig> got = decodeAnalyzersConfig(text);
    ASSERT_FALSE(got.has_value());
    // rfind with position 0 tests for a prefix. The rest is the parser's own wording and is left
    // open.
    EXPECT_EQ(got.error().Text().rfind("failed to unmarshal: ", 0), 0u) << got.error().Text();
  }
}

// A typo in an attribute ID would leave its row at the default while the
// operator believes it changed; ok equal to fatal leaves the health line
// undefined (every health it gives would be NaN).
TEST(ConfigTest, RefusesUnknownAttributesAndFlatLatencyLines) {
  // These messages lack "failed to unmarshal: ", as they come from validate after the decoding
  // succeeded. The HDD case writes just ok and collides with the default fatal of 0.1; the SSD
  // case empties the pair, which makes both values 0.
  const FailCase cases[] = {
      {"unknown attribute ID", "SMART:\n  attributes:\n    7: {weight: 1, limit: 10}\n",
       R"(unknown SMART attribute ID 7 under "SMART" > "attributes" (known IDs: 5, 187, 188, 197, 198, 233))"},
      {"HDD ok equals fatal", "Slow Disk: {HDD: {latency: {ok: 0.1}}}\n",
       R"("Slow Disk" > "HDD" > "latency": "ok" equals "fatal" (0.1): no health line passes through both)"},
      {"SSD pair emptied", "Slow Disk: {SSD: {latency: }}\n",
       R"("Slow Disk" > "SSD" > "latency": "ok" equals "fatal" (0): no health line passes through both)"},
      {"CS pair", "Slow CS: {latency: {ok: 0.2, fatal: 0.2}}\n",
       R"("Slow CS" > "latency": "ok" equals "fatal" (0.2): no health line passes through both)"},
  };
  for (const FailCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<AnalyzersConfig> got = decodeAnalyzersConfig(tc.yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), tc.error);
  }
}

TEST(ConfigTest, ReadGivesTheRulesOfTheFile) {
  // Row 5 gets a weight without a limit, 188 gets every key and 197 is not mentioned, so each way
  // of resolving a row is covered.
  TempFile f(
      "Slow CS: {latency: {ok: 0.05}}\n"
      "SMART:\n  attributes:\n"
      "    5: {weight: 3}\n"
      "    188: {name: Timeouts, weight: 2, limit: 30}\n");
  Result<std::shared_ptr<const Rules>> got = readAnalyzersConfig(f.path());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Refers into the object owned by got, so got must keep its value until the last use of r at the
  // end of the test.
  const Rules& r = **got;
  // The file sets ok alone, so fatal is still the default 0.3.
  EXPECT_EQ(r.analyzersConfig.SlowCS.Latency, (latencyThresholds{0.05, 0.3}));
  EXPECT_EQ(r.smartAttributes.at(5).Weight, 3);
  EXPECT_EQ(r.smartAttributes.at(5).Limit, 0) << "an entry is decoded from nothing";
  EXPECT_EQ(r.smartAttributes.at(188).Weight, 2);
  EXPECT_EQ(r.smartAttributes.at(188).Limit, 30);
  EXPECT_EQ(r.smartAttributes.at(188).Name, "Command Timeout") << "names are not copied";
  EXPECT_EQ(r.smartAttributes.at(197).Weight, 1);
  EXPECT_EQ(r.smartAttributes.at(197).Limit, 70);
  EXPECT_EQ(r.smartAttributes.size(), 6u);

  // Another read gives rules of its own, from the built-in rows, and leaves
  // those read before as they were.
  TempFile empty("");
  // Kept in a second variable: assigning to got would release the rules r refers to.
  Result<std::shared_ptr<const Rules>> again = readAnalyzersConfig(empty.path());
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ((*again)->analyzersConfig, defaultAnalyzersConfig());
  EXPECT_EQ(weightsAndLimits((*again)->smartAttributes),
            weightsAndLimits(builtinSMARTAttributes()));
  EXPECT_EQ(r.smartAttributes.at(5).Weight, 3);
}

TEST(ConfigTest, AFailedReadGivesOnlyItsError) {
  // The first line is valid and is decoded before the second fails, so the record is half changed
  // when the error arises; the caller receives none of it.
  TempFile bad("SCSI Failures: {weight: 1}\nSlow CS: {latency: {ok: x}}\n");
  // Starts with an entry of its own, so that both clearing and appending would show in the size.
  std::vector<unknownKey> unknown = {{"stale", "document", 1}};
  Result<std::shared_ptr<const Rules>> got = readAnalyzersConfig(bad.path(), &unknown);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text().rfind("failed to unmarshal: ", 0), 0u) << got.error().Text();
  EXPECT_EQ(unknown.size(), 1u) << "the list is filled only on success";
}

// The two paths fail at different steps: the missing file cannot be opened, while a directory
// opens for reading and fails at the read. The system's text names the step and follows the
// "failed to read" prefix.
TEST(ConfigTest, MissingOrUnreadableFile) {
  Result<std::shared_ptr<const Rules>> got = readAnalyzersConfig("/nonexistent/analyzers.yml");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "failed to read /nonexistent/analyzers.yml: open /nonexistent/analyzers.yml: No such "
            "file or directory");
  got = readAnalyzersConfig("/tmp");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "failed to read /tmp: read /tmp: Is a directory");
}

// The shipped file and the end-to-end test's file write the defaults out.
TEST(ConfigTest, ShippedFilesGiveTheBuiltInValues) {
  // Both paths are macros that the build has to define.
  for (const char* path : {DISKMON_SHIPPED_ANALYZERS, DISKMON_E2E_ANALYZERS}) {
    SCOPED_TRACE(path);
    Result<std::shared_ptr<const Rules>> got = readAnalyzersConfig(path);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const Rules& r = **got;
    AnalyzersConfig thresholds = r.analyzersConfig;
    // The files list all six rows while the default record has no entries, so that section is
    // emptied before comparing the rest.
    thresholds.SMART = {};
    EXPECT_EQ(thresholds, defaultAnalyzersConfig());
    // Entries that repeat the built-in numbers must resolve to an unchanged table.
    EXPECT_EQ(weightsAndLimits(r.smartAttributes), weightsAndLimits(builtinSMARTAttributes()));
    // Every row is written out, with its built-in name.
    ASSERT_EQ(r.analyzersConfig.SMART.Attributes.size(), 6u);
    for (const auto& [id, entry] : r.analyzersConfig.SMART.Attributes) {
      // The name comparison is needed because weightsAndLimits drops names and the table does not
      // take them from the file. at(id) finds its row, since decoding refuses IDs outside the
      // table.
      EXPECT_EQ(entry.Name, builtinSMARTAttributes().at(id).Name) << id;
    }
  }
}

}  // namespace
}  // namespace diskmon::analyzer
