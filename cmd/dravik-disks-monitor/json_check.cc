/*
 * Reads JSON values to the end for the sake of their errors. The on-demand reader of simdjson
 * parses a value only when it is asked for, so a skipped one could hide malformed content;
 * CheckValue therefore descends into lists and objects and converts each leaf. The first error
 * ends the walk and comes back in the form Malformed gives it.
 */
#include "cmd/dravik-disks-monitor/json_check.h"

#include <fmt/format.h>

#include <limits>

namespace diskmon::cmd::jsoncheck {

namespace sj = simdjson;
namespace od = simdjson::ondemand;

Error Malformed(std::string_view body, std::string_view text) {
  return Errorf("decoding {}: {}", body, text);
}

Error Malformed(std::string_view body, sj::error_code code) {
  return Malformed(body, sj::error_message(code));
}

// The type is judged by the first character alone, so "nul" also looks like null until is_null
// reads the whole word.
Result<bool> IsNull(od::value& v, std::string_view body) {
  od::json_type t;
  if (auto e = v.type().get(t)) return Fail(Malformed(body, e));
  if (t != od::json_type::null) return false;
  bool null = false;
  if (auto e = v.is_null().get(null)) return Fail(Malformed(body, e));
  if (!null) return Fail(Malformed(body, sj::N_ATOM_ERROR));
  return true;
}

std::optional<double> NonFiniteNumber(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// The depth is tested before v is touched, which bounds the recursion: level 1000 is still read,
// level 1001 fails.
Error CheckValue(od::value v, int depth, std::string_view body) {
  if (depth > kMaxDepth) {
    return Malformed(body, fmt::format("nesting deeper than {} levels", kMaxDepth));
  }
  od::json_type t;
  if (auto e = v.type().get(t)) return Malformed(body, e);
  switch (t) {
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return Malformed(body, e);
      for (auto item : obj) {
        od::field f;
        if (auto e = std::move(item).get(f)) return Malformed(body, e);
        // The key is not used, but unescaping it finds a bad escape in it.
        std::string_view key;
        if (auto e = f.unescaped_key().get(key)) return Malformed(body, e);
        if (Error err = CheckValue(f.value(), depth + 1, body)) return err;
      }
      return {};
    }
    case od::json_type::array: {
      od::array arr;
      if (auto e = v.get_array().get(arr)) return Malformed(body, e);
      for (auto item : arr) {
        od::value elem;
        if (auto e = item.get(elem)) return Malformed(body, e);
        if (Error err = CheckValue(elem, depth + 1, body)) return err;
      }
      return {};
    }
    // The conversion is the check: "1x" is no number, and 1e400 does not fit a double.
    case od::json_type::number: {
      double d;
      if (auto e = v.get_double().get(d)) return Malformed(body, e);
      return {};
    }
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return Malformed(body, e);
      return {};
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return Malformed(body, e);
      return {};
    }
    case od::json_type::null: {
      auto null = IsNull(v, body);
      return null ? Error() : null.error();
    }
  }
  return Malformed(body, sj::TAPE_ERROR);
}

}  // namespace diskmon::cmd::jsoncheck
