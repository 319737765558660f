// What the service needs of the Prometheus HTTP API v1: instant queries and
// the loaded configuration.
//
//   auto res = api->Query(ctx, "cluster_csd_disk_info");
//   if (!res) return Wrap(res.error(), "prometheus.API.Query");
//   if (res->type != ValueType::kVector) ...
//   for (const Sample& s : res->vector) use(s.Get("csid"), s.value);
//
// A QueryResult owns the bytes its samples point into; label names and
// values are views that stay valid as long as the result (or a copy of it)
// lives. Decoding never builds a document tree: samples are read straight
// from the answer into this flat form.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/context/context.h"
#include "pkg/platform/error/error.h"

namespace diskmon::promext {

enum class ValueType { kNone, kScalar, kVector, kMatrix, kString };

// "scalar", "vector", "matrix", "string" ("none" for kNone).
std::string_view TypeName(ValueType t);

struct Label {
  std::string_view name;
  std::string_view value;
};

// One sample of an instant vector; the timestamp is not kept.
struct Sample {
  const Label* labels = nullptr;
  uint32_t labelCount = 0;
  double value = 0;

  // The label named name, or nullptr.
  const Label* Find(std::string_view name) const {
    for (uint32_t i = 0; i < labelCount; ++i) {
      const std::string_view n = labels[i].name;
      // Label names differ mostly in length or first letter: the full
      // comparison runs for few of them.
      if (n.size() == name.size() &&
          (n.empty() || (n[0] == name[0] && std::memcmp(n.data(), name.data(), n.size()) == 0))) {
        return &labels[i];
      }
    }
    return nullptr;
  }
  // The label's value, empty when the sample has no such label.
  std::string_view Get(std::string_view name) const {
    const Label* l = Find(name);
    return l ? l->value : std::string_view();
  }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
};

struct QueryResult {
  ValueType type = ValueType::kNone;
  // The samples when type is kVector; empty otherwise.
  std::vector<Sample> vector;
  // Warnings the server returned beside the result.
  std::vector<std::string> warnings;
  // Keeps the label texts alive.
  std::shared_ptr<const void> storage;
};

class API {
 public:
  virtual ~API() = default;

  // One instant query evaluated at the server's current time (no evaluation
  // time is sent). The context's end (cancellation or deadline) aborts the
  // request. Every failure (transport, HTTP status, an error answer, an
  // undecodable body) is the error result.
  virtual Result<QueryResult> Query(const Context& ctx, std::string_view query) = 0;

  // The YAML text of the configuration the server has loaded.
  virtual Result<std::string> Config(const Context& ctx) = 0;
};

}  // namespace diskmon::promext
