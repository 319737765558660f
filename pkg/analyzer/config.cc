/*
 * Lays a YAML text over the built-in thresholds and combines the result with the built-in SMART
 * table into one immutable set of rules. readAnalyzersConfig reads the file and
 * decodeAnalyzersConfig decodes it: defaults are written first, then a decoder descends section by
 * section, overwriting what the text names. A value of the wrong kind is thrown from any depth and
 * becomes an error result in decodeAnalyzersConfig. The checks on the whole record run after that,
 * because they need file values and remaining defaults together. NewRules then resolves the
 * attribute entries into a fresh table.
 */
#include "pkg/analyzer/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <exception>
#include <functional>
#include <set>
#include <vector>

#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/platform/io/file.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::analyzer {
namespace {

// A value of the wrong kind; the text is complete ("line 3, column 9: ...").
struct decodeFailure {
  // Holds position, path and complaint; decodeAnalyzersConfig puts "failed to unmarshal: " in
  // front.
  std::string text;
};

std::string where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

std::string found(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return strconv::Quote(n.Scalar());
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

// Never returns, so callers go on to use their decoded value without an else branch. An empty path
// stands for the top level and is shown as "document".
[[noreturn]] void wrongKind(const YAML::Node& n, const std::string& path,
                            std::string_view expected) {
  throw decodeFailure{fmt::format("{}{}: expected {}, found {}", where(n),
                                  path.empty() ? "document" : path, expected, found(n))};
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + " > " + std::string(key);
}

// A plain scalar or one tagged as a number; a quoted scalar is a text.
bool numberTagged(const YAML::Node& n) {
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". The conversion to double
  // looks at the characters alone and would take "4" in quotes as 4, so the tag has to be tested
  // separately.
  const std::string& tag = n.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

// A threshold of NaN or infinity would make every health computed from it
// NaN or a constant, so only finite numbers are thresholds.
double number(const YAML::Node& n, const std::string& path) {
  // An empty value is not a scalar, so it has to be answered before the scalar test below, which
  // would refuse it.
  if (n.IsNull()) return 0;
  double v = 0;
  if (!n.IsScalar() || !numberTagged(n) || !YAML::convert<double>::decode(n, v)) {
    wrongKind(n, path, "a number");
  }
  // yaml-cpp converts .nan and .inf successfully, so they pass the test above and have to be
  // caught here.
  if (!std::isfinite(v)) wrongKind(n, path, "a finite number");
  return v;
}

// The tag is not looked at, so an unquoted 12 is accepted and gives the text "12".
std::string text(const YAML::Node& n, const std::string& path) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) wrongKind(n, path, "a text");
  return n.Scalar();
}

int attributeID(const YAML::Node& key, const std::string& path) {
  int id = 0;
  const std::string& tag = key.Tag();
  // A float tag is refused even on a whole number, and 5.5 fails in the conversion to int.
  if (!key.IsScalar() || (tag != "?" && tag != "tag:yaml.org,2002:int") ||
      !YAML::convert<int>::decode(key, id)) {
    wrongKind(key, path, "an integer SMART attribute ID");
  }
  return id;
}

// The position is that of the key passed in, which is the repeated one, not its first use.
[[noreturn]] void givenTwice(const YAML::Node& key, const std::string& path) {
  throw decodeFailure{fmt::format("{}{}: key {} is given twice", where(key),
                                  path.empty() ? "document" : path, strconv::Quote(key.Scalar()))};
}

// Decodes one document, collecting the keys it does not know.
class decoder {
 public:
  // The list is borrowed and must outlive the decoder; with null, unknown keys are dropped
  // unreported.
  explicit decoder(std::vector<unknownKey>* unknown) : unknown_(unknown) {}

  void root(const YAML::Node& root, AnalyzersConfig& c) {
    // The result of this walk is ignored on purpose: an empty document keeps all defaults, whereas
    // an empty section is zeroed.
    walk(root, "", [&](const std::string& key, const YAML::Node& v) {
      if (key == "SMART") {
        if (!walk(v, key, [&](const std::string& k, const YAML::Node& w) {
              if (k != "attributes") return false;
              attributes(w, join(key, k), c.SMART.Attributes);
              return true;
            })) {
          c.SMART = {};
        }
      } else if (key == "Slow Disk") {
        if (!walk(v, key, [&](const std::string& k, const YAML::Node& w) {
              // The comma operator runs the decoding and then yields true, which tells walk that
              // the key is known.
              if (k == "HDD") return latencySection(w, join(key, k), c.SlowDisk.HDD), true;
              if (k == "SSD") return latencySection(w, join(key, k), c.SlowDisk.SSD), true;
              return false;
            })) {
          c.SlowDisk = {};
        }
      } else if (key == "Slow CS") {
        latencySection(v, key, c.SlowCS);
      } else if (key == "SCSI Failures") {
        if (!walk(v, key, [&](const std::string& k, const YAML::Node& w) {
              if (k == "weight") return c.SCSIFailures.Weight = number(w, join(key, k)), true;
              if (k == "limit") return c.SCSIFailures.Limit = number(w, join(key, k)), true;
              return false;
            })) {
          c.SCSIFailures = {};
        }
      } else {
        return false;
      }
      return true;
    });
  }

 private:
  using fieldFn = std::function<bool(const std::string&, const YAML::Node&)>;

  // Calls field(key, value) for every entry of the mapping n whose key is a
  // scalar, in the file's order; field tells whether it knows the key. A key
  // given twice fails. False when n is empty (the caller zeroes the
  // section).
  bool walk(const YAML::Node& n, const std::string& path, const fieldFn& field) {
    // Only an empty value counts as empty. "Slow CS: {}" is a mapping without entries, returns
    // true and keeps the defaults, while "Slow CS:" returns false and is zeroed.
    if (n.IsNull()) return false;
    if (!n.IsMap()) wrongKind(n, path, "a mapping");
    std::set<std::string> seen;
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      // yaml-cpp keeps both entries of a repeated key, and without this test the later one would
      // win silently. It comes before field, so a repeated unknown key fails too.
      if (!seen.insert(kv.first.Scalar()).second) givenTwice(kv.first, path);
      if (!field(kv.first.Scalar(), kv.second) && unknown_) {
        const YAML::Mark m = kv.first.Mark();
        unknown_->push_back(
            {kv.first.Scalar(), path.empty() ? "document" : path, m.is_null() ? 0 : m.line + 1});
      }
    }
    return true;
  }

  void latency(const YAML::Node& n, const std::string& path, latencyThresholds& t) {
    // Each leaf is assigned on its own: {ok: 0.05} under "Slow CS" leaves fatal at 0.3. An empty
    // value gives 0 and 0, which validate then refuses as equal.
    if (!walk(n, path, [&](const std::string& key, const YAML::Node& v) {
          if (key == "ok") return t.Ok = number(v, join(path, key)), true;
          if (key == "fatal") return t.Fatal = number(v, join(path, key)), true;
          return false;
        })) {
      t = {};
    }
  }

  // A section holding only "latency".
  template <class Section>
  void latencySection(const YAML::Node& n, const std::string& path, Section& s) {
    if (!walk(n, path, [&](const std::string& key, const YAML::Node& v) {
          if (key != "latency") return false;
          latency(v, join(path, key), s.Latency);
          return true;
        })) {
      s = {};
    }
  }

  smartAttributeConfig attribute(const YAML::Node& n, const std::string& path) {
    smartAttributeConfig a;  // from nothing, not over the table's row
    // The result can be ignored, since an empty entry should be all zeros and the new record
    // already is.
    walk(n, path, [&](const std::string& key, const YAML::Node& v) {
      if (key == "name") return a.Name = text(v, join(path, key)), true;
      if (key == "weight") return a.Weight = number(v, join(path, key)), true;
      if (key == "limit") return a.Limit = number(v, join(path, key)), true;
      return false;
    });
    return a;
  }

  // Entries are keyed by their integer value, so "5" and "05" are the same
  // attribute given twice.
  void attributes(const YAML::Node& n, const std::string& path,
                  std::map<int, smartAttributeConfig>& attrs) {
    if (n.IsNull()) {
      attrs.clear();
      return;
    }
    if (!n.IsMap()) wrongKind(n, path, "a mapping");
    std::set<int> seen;
    for (const auto& kv : n) {
      // The key must be an integer, so this loop does not use walk, which compares keys as text.
      // Paths below use the decoded number: "05" appears as 5.
      const int id = attributeID(kv.first, path);
      if (!seen.insert(id).second) givenTwice(kv.first, path);
      attrs[id] = attribute(kv.second, fmt::format("{} > {}", path, id));
    }
  }

  std::vector<unknownKey>* unknown_;
};

// The checks that follow the decoding.
Error validate(const AnalyzersConfig& c) {
  const std::map<int, attribute> rows = builtinSMARTAttributes();
  for (const auto& [id, a] : c.SMART.Attributes) {
    if (rows.contains(id)) continue;
    std::string known;
    for (const auto& [rowID, row] : rows)
      known += (known.empty() ? "" : ", ") + std::to_string(rowID);
    return Errorf("unknown SMART attribute ID {} under \"SMART\" > \"attributes\" (known IDs: {})",
                  id, known);
  }
  const std::pair<const char*, const latencyThresholds*> pairs[] = {
      {R"("Slow Disk" > "HDD" > "latency")", &c.SlowDisk.HDD.Latency},
      {R"("Slow Disk" > "SSD" > "latency")", &c.SlowDisk.SSD.Latency},
      {R"("Slow CS" > "latency")", &c.SlowCS.Latency},
  };
  for (const auto& [name, t] : pairs) {
    if (t->Ok == t->Fatal) {
      return Errorf("{}: \"ok\" equals \"fatal\" ({}): no health line passes through both", name,
                    strconv::FormatFloatG(t->Ok));
    }
  }
  return {};
}

}  // namespace

// Needs Ok and Fatal to differ, which validate ensures for decoded records; otherwise it divides
// by zero. With 0.03 and 0.3, a latency of 0.165 gives -0.611 + 1.111 = 0.5.
double latencyLine(double x, const latencyThresholds& t) {
  return x * (-1 / (t.Fatal - t.Ok)) + t.Fatal / (t.Fatal - t.Ok);
}

void setDefaults(AnalyzersConfig& c) {
  c.SlowDisk.HDD.Latency = {.Ok = 0.02, .Fatal = 0.1};
  c.SlowDisk.SSD.Latency = {.Ok = 0.002, .Fatal = 0.1};
  c.SlowCS.Latency = {.Ok = 0.03, .Fatal = 0.3};
  // At 4 points each, 17 failures cost 68 points and the 18th reaches the limit of 70.
  c.SCSIFailures = {.Weight = 4, .Limit = 70};
}

AnalyzersConfig defaultAnalyzersConfig() {
  AnalyzersConfig c;
  setDefaults(c);
  return c;
}

void setSMARTAttributes(std::map<int, attribute>& table, const AnalyzersConfig& c) {
  for (const auto& [id, entry] : c.SMART.Attributes) {
    auto row = table.find(id);
    if (row == table.end()) continue;  // refused by decodeAnalyzersConfig
    // Both fields are written even if the file gave one of them, so an entry with just a weight
    // sets the row's limit to 0.
    row->second.Weight = entry.Weight;
    row->second.Limit = entry.Limit;
  }
}

std::shared_ptr<const Rules> NewRules(AnalyzersConfig config) {
  auto r = std::make_shared<Rules>();
  // From here on the record is read through r, because config has been moved from.
  r->analyzersConfig = std::move(config);
  r->smartAttributes = builtinSMARTAttributes();
  setSMARTAttributes(r->smartAttributes, r->analyzersConfig);
  return r;
}

std::shared_ptr<const Rules> DefaultRules() { return NewRules(defaultAnalyzersConfig()); }

Result<AnalyzersConfig> decodeAnalyzersConfig(std::string_view text,
                                              std::vector<unknownKey>* unknown) {
  AnalyzersConfig c = defaultAnalyzersConfig();
  // Collected locally so that a failed decoding leaves the caller's list untouched.
  std::vector<unknownKey> found;
  try {
    decoder(&found).root(YAML::Load(std::string(text)), c);
  } catch (const decodeFailure& f) {
    return Fail(Error::New("failed to unmarshal: " + f.text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Error::New("failed to unmarshal: " + e.msg));
    return Fail(Errorf("failed to unmarshal: line {}, column {}: {}", e.mark.line + 1,
                       e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("failed to unmarshal: ") + e.what()));
  }
  if (Error err = validate(c)) return Fail(err);
  // Replaces the caller's list instead of appending to it.
  if (unknown) *unknown = std::move(found);
  return c;
}

Result<std::shared_ptr<const Rules>> readAnalyzersConfig(const std::string& path,
                                                         std::vector<unknownKey>* unknown) {
  Result<std::string> text = io::ReadFile(path);
  if (!text) return Fail(Errorf("failed to read {}: {}", path, text.error().Text()));
  Result<AnalyzersConfig> c = decodeAnalyzersConfig(*text, unknown);
  // Passed on unchanged, so decoding errors do not name the file.
  if (!c) return Fail(c.error());
  return NewRules(std::move(*c));
}

}  // namespace diskmon::analyzer
