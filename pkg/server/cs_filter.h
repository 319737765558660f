// The query parameters of /v1/cs and /v1/health: which CSes to select.
//
//   Result<CSFilter> f = decodeCSFilter("id=1,2&node=6ba7b810-...");
//   std::shared_ptr<events::Matcher> m = f->Matcher();  // null: every CS
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/events/event.h"
#include "pkg/platform/error/error.h"
#include "pkg/platform/http/query.h"
#include "pkg/platform/uuid/uuid.h"

namespace diskmon::server {

struct CSFilter {
  std::vector<int64_t> IDs;       // query key "id"
  std::vector<uuid::UUID> Nodes;  // query key "node"

  // A matcher that accepts a CS with any of the IDs or on any of the nodes
  // (what MatchCSID per ID and MatchNodeID per node joined with AnyOf
  // accept); null when the filter names nothing, which means every CS.
  std::shared_ptr<events::Matcher> Matcher() const;
};

// Decodes a raw query ("id=1&node=...", as http::ParseQuery reads it) into
// a CSFilter, in memory linear in the query's length. Keys are matched to "id" and "node"
// without regard to letter case; other keys are ignored; empty values are
// skipped. An "id" value is a decimal integer with an optional sign, or a
// comma-separated list of them ("1,2"); a "node" value is a UUID in any of
// its textual forms.
//
// A key with a value that does not decode (a broken percent-escape
// included) fails at its first such value:
// `schema: error converting value for index 1 of "id"` with the value's
// position among the values of that key and the key as the client wrote it;
// for a node value followed by ". Details: " and the UUID parser's error.
// With several failing keys the first (in key order) is reported, followed
// by " (and 1 other error)" or " (and N other errors)".
Result<CSFilter> decodeCSFilter(std::string_view rawQuery);

}  // namespace diskmon::server
