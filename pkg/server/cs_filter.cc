#include "pkg/server/cs_filter.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/events/matchers/matchers.h"
#include "pkg/monitor/monitor.h"
#include "pkg/platform/http/message.h"
#include "pkg/platform/strconv/strconv.h"

namespace diskmon::server {

namespace {

// A decimal integer with an optional sign that fits 64 bits.
std::optional<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Appends the IDs of one "id" value; false when it does not decode.
bool appendIDs(std::string_view value, std::vector<int64_t>& ids) {
  if (std::optional<int64_t> id = parseInt(value)) {
    ids.push_back(*id);
    return true;
  }
  if (value.find(',') == std::string_view::npos) return false;
  std::vector<int64_t> pieces;
  while (true) {
    size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    if (!piece.empty()) {
      std::optional<int64_t> id = parseInt(piece);
      if (!id) return false;
      pieces.push_back(*id);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  return true;
}

std::string conversionError(size_t index, std::string_view key) {
  return fmt::format("schema: error converting value for index {} of {}", index,
                     strconv::Quote(key));
}

}  // namespace

std::shared_ptr<events::Matcher> CSFilter::Matcher() const {
  std::vector<std::shared_ptr<events::Matcher>> ms;
  ms.reserve(IDs.size() + Nodes.size());
  for (int64_t id : IDs) ms.push_back(monitor::MatchCSID(id));
  for (const uuid::UUID& node : Nodes) ms.push_back(monitor::MatchNodeID(node));
  if (ms.empty()) return nullptr;
  return events::matchers::AnyOf(std::move(ms));
}

Result<CSFilter> decodeCSFilter(const http::Query& query) {
  CSFilter f;
  std::vector<std::string> errors;  // one per failing key, in key order
  for (auto it = query.begin(); it != query.end();) {
    const std::string& key = it->first;
    auto last = query.upper_bound(key);
    bool isID = http::EqualFold(key, "id");
    bool isNode = http::EqualFold(key, "node");
    size_t index = 0;
    for (; (isID || isNode) && it != last; ++it, ++index) {
      const std::string& value = it->second;
      if (value.empty()) continue;
      if (isID) {
        if (!appendIDs(value, f.IDs)) {
          errors.push_back(conversionError(index, key));
          break;
        }
      } else if (Result<uuid::UUID> node = uuid::Parse(value)) {
        f.Nodes.push_back(*node);
      } else {
        errors.push_back(conversionError(index, key) + ". Details: " + node.error().Text());
        break;
      }
    }
    it = last;
  }
  if (errors.empty()) return f;
  std::string msg = errors.front();
  if (errors.size() == 2) {
    msg += " (and 1 other error)";
  } else if (errors.size() > 2) {
    msg += fmt::format(" (and {} other errors)", errors.size() - 1);
  }
  return Fail(Error::New(std::move(msg)));
}

}  // namespace diskmon::server
