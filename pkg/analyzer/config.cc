#include "pkg/analyzer/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

#include "pkg/analyzer/smart_disk_checker.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::analyzer {

AnalyzersConfig analyzersConfig;

namespace {

// A value of the wrong kind; the text is complete ("line 3, column 9: ...").
struct decodeFailure {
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
  const std::string& tag = n.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

double number(const YAML::Node& n, const std::string& path) {
  if (n.IsNull()) return 0;
  double v = 0;
  if (!n.IsScalar() || !numberTagged(n) || !YAML::convert<double>::decode(n, v)) {
    wrongKind(n, path, "a number");
  }
  return v;
}

std::string text(const YAML::Node& n, const std::string& path) {
  if (n.IsNull()) return "";
  if (!n.IsScalar()) wrongKind(n, path, "a text");
  return n.Scalar();
}

// Calls field(key, value) for every entry of the mapping n whose key is a
// scalar, in the file's order. False when n is empty (the caller zeroes the
// section).
bool walk(const YAML::Node& n, const std::string& path,
          const std::function<void(const std::string&, const YAML::Node&)>& field) {
  if (n.IsNull()) return false;
  if (!n.IsMap()) wrongKind(n, path, "a mapping");
  for (const auto& kv : n) {
    if (kv.first.IsScalar()) field(kv.first.Scalar(), kv.second);
  }
  return true;
}

void decodeLatency(const YAML::Node& n, const std::string& path, latencyThresholds& t) {
  if (!walk(n, path, [&](const std::string& key, const YAML::Node& v) {
        if (key == "ok") t.Ok = number(v, join(path, key));
        if (key == "fatal") t.Fatal = number(v, join(path, key));
      })) {
    t = {};
  }
}

// A section holding only "latency".
template <class Section>
void decodeLatencySection(const YAML::Node& n, const std::string& path, Section& s) {
  if (!walk(n, path, [&](const std::string& key, const YAML::Node& v) {
        if (key == "latency") decodeLatency(v, join(path, key), s.Latency);
      })) {
    s = {};
  }
}

int attributeID(const YAML::Node& key, const std::string& path) {
  int id = 0;
  const std::string& tag = key.Tag();
  if (!key.IsScalar() || (tag != "?" && tag != "tag:yaml.org,2002:int") ||
      !YAML::convert<int>::decode(key, id)) {
    wrongKind(key, path, "an integer SMART attribute ID");
  }
  return id;
}

smartAttributeConfig decodeAttribute(const YAML::Node& n, const std::string& path) {
  smartAttributeConfig a;  // from nothing, not over the table's row
  walk(n, path, [&](const std::string& key, const YAML::Node& v) {
    if (key == "name") a.Name = text(v, join(path, key));
    if (key == "weight") a.Weight = number(v, join(path, key));
    if (key == "limit") a.Limit = number(v, join(path, key));
  });
  return a;
}

void decodeAttributes(const YAML::Node& n, const std::string& path,
                      std::map<int, smartAttributeConfig>& attrs) {
  if (n.IsNull()) {
    attrs.clear();
    return;
  }
  if (!n.IsMap()) wrongKind(n, path, "a mapping");
  for (const auto& kv : n) {
    const int id = attributeID(kv.first, path);
    attrs[id] = decodeAttribute(kv.second, fmt::format("{} > {}", path, id));
  }
}

void decodeRoot(const YAML::Node& root, AnalyzersConfig& c) {
  walk(root, "", [&](const std::string& key, const YAML::Node& v) {
    if (key == "SMART") {
      if (!walk(v, key, [&](const std::string& k, const YAML::Node& w) {
            if (k == "attributes") decodeAttributes(w, join(key, k), c.SMART.Attributes);
          })) {
        c.SMART = {};
      }
    } else if (key == "Slow Disk") {
      if (!walk(v, key, [&](const std::string& k, const YAML::Node& w) {
            if (k == "HDD") decodeLatencySection(w, join(key, k), c.SlowDisk.HDD);
            if (k == "SSD") decodeLatencySection(w, join(key, k), c.SlowDisk.SSD);
          })) {
        c.SlowDisk = {};
      }
    } else if (key == "Slow CS") {
      decodeLatencySection(v, key, c.SlowCS);
    } else if (key == "SCSI Failures") {
      if (!walk(v, key, [&](const std::string& k, const YAML::Node& w) {
            if (k == "weight") c.SCSIFailures.Weight = number(w, join(key, k));
            if (k == "limit") c.SCSIFailures.Limit = number(w, join(key, k));
          })) {
        c.SCSIFailures = {};
      }
    }
  });
}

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

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Errorf("read {}: {}", path, std::strerror(errno));
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

double latencyLine(double x, const latencyThresholds& t) {
  return x * (-1 / (t.Fatal - t.Ok)) + t.Fatal / (t.Fatal - t.Ok);
}

AnalyzersConfig defaultAnalyzersConfig() {
  AnalyzersConfig c;
  c.SlowDisk.HDD.Latency = {.Ok = 0.02, .Fatal = 0.1};
  c.SlowDisk.SSD.Latency = {.Ok = 0.002, .Fatal = 0.1};
  c.SlowCS.Latency = {.Ok = 0.03, .Fatal = 0.3};
  c.SCSIFailures = {.Weight = 4, .Limit = 70};
  return c;
}

void setDefaults() {
  AnalyzersConfig d = defaultAnalyzersConfig();
  d.SMART = std::move(analyzersConfig.SMART);
  analyzersConfig = std::move(d);
}

Result<AnalyzersConfig> decodeAnalyzersConfig(std::string_view text) {
  AnalyzersConfig c = defaultAnalyzersConfig();
  try {
    decodeRoot(YAML::Load(std::string(text)), c);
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
  return c;
}

Error readAnalyzersConfig(const std::string& path) {
  setDefaults();
  Result<std::string> text = readFile(path);
  if (!text) return Errorf("failed to read {}: {}", path, text.error().Text());
  Result<AnalyzersConfig> c = decodeAnalyzersConfig(*text);
  if (!c) return c.error();
  analyzersConfig = std::move(*c);
  setSMARTAttributes();
  return {};
}

void setSMARTAttributes() {
  smartAttributes = builtinSMARTAttributes();
  for (const auto& [id, entry] : analyzersConfig.SMART.Attributes) {
    auto row = smartAttributes.find(id);
    if (row == smartAttributes.end()) continue;  // refused by readAnalyzersConfig
    row->second.Weight = entry.Weight;
    row->second.Limit = entry.Limit;
  }
}

}  // namespace diskmon::analyzer
