#include "pkg/server/cs_filter.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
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
  if (IDs.empty() && Nodes.empty()) return nullptr;
  // The selection of AnyOf over one MatchCSID per ID and one MatchNodeID per
  // node, as one matcher over sorted sets: a long query costs a few bytes
  // per ID, not a matcher object each.
  std::vector<int64_t> ids = IDs;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<uuid::UUID> nodes = Nodes;
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return std::make_shared<events::MatcherFunc>(
      [ids = std::move(ids), nodes = std::move(nodes)](const events::Event& ev) {
        const auto* cs = ev.As<std::shared_ptr<const monitor::CS>>();
        if (cs == nullptr || *cs == nullptr) return false;
        return std::binary_search(ids.begin(), ids.end(), (*cs)->ID) ||
               std::binary_search(nodes.begin(), nodes.end(), (*cs)->NodeID);
      });
}

Result<CSFilter> decodeCSFilter(std::string_view rawQuery) {
  // The values of one spelling of "id" or "node", as the client wrote it.
  struct KeyValues {
    bool isID = false;
    size_t index = 0;   // of the next value
    std::string err{};  // set at the first value that does not decode
    std::vector<int64_t> ids{};
    std::vector<uuid::UUID> nodes{};
  };
  // In key order, as the errors are reported; other keys are never stored.
  std::map<std::string, KeyValues, std::less<>> keys;
  http::VisitQueryValues(
      rawQuery, [&](std::string_view key, std::string_view value, const Error& valueErr) {
        bool isID = http::EqualFold(key, "id");
        if (!isID && !http::EqualFold(key, "node")) return;
        auto it = keys.find(key);
        if (it == keys.end()) it = keys.emplace(std::string(key), KeyValues{.isID = isID}).first;
        KeyValues& kv = it->second;
        size_t index = kv.index++;
        if (!kv.err.empty()) return;
        // A value with a broken escape ("%", "%zz") is a value that does not
        // decode, not an absent one.
        if (valueErr) {
          kv.err = conversionError(index, key);
          if (!isID) kv.err += ". Details: " + valueErr.Text();
          return;
        }
        if (value.empty()) return;
        if (isID) {
          if (!appendIDs(value, kv.ids)) kv.err = conversionError(index, key);
        } else if (Result<uuid::UUID> node = uuid::Parse(value)) {
          kv.nodes.push_back(*node);
        } else {
          kv.err = conversionError(index, key) + ". Details: " + node.error().Text();
        }
      });
  CSFilter f;
  std::vector<std::string> errors;  // one per failing key, in key order
  for (auto& [key, kv] : keys) {
    if (!kv.err.empty()) {
      errors.push_back(std::move(kv.err));
    } else if (kv.isID) {
      f.IDs.insert(f.IDs.end(), kv.ids.begin(), kv.ids.end());
    } else {
      f.Nodes.insert(f.Nodes.end(), kv.nodes.begin(), kv.nodes.end());
    }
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
