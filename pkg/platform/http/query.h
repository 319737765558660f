// URL query strings and percent-encoding.
//
//   http::Query q = http::ParseQuery("id=1&id=2&node=&q=a+b%21");
//   // q holds id -> "1", id -> "2", node -> "", q -> "a b!"
//   auto [first, last] = q.equal_range("id");
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"

namespace diskmon::http {

// Decoded key -> value, one entry per pair of the query. Keys are in
// ascending byte order; the values of one key keep the order in which they
// appeared.
using Query = std::multimap<std::string, std::string>;

// Parses a raw query ("a=1&b=2", without the "?"). Pairs are separated by
// "&"; empty pairs are skipped; a pair without "=" has the value "". Keys and
// values are percent-decoded with "+" read as a space. A pair that cannot be
// decoded (a bad escape, or a ";" in it) is dropped; when firstErr is given it
// receives the first such error ("invalid URL escape \"%zz\"", "invalid
// semicolon separator in query") and stays untouched otherwise.
Query ParseQuery(std::string_view raw, Error* firstErr = nullptr);

// Decodes the pairs of a raw query as ParseQuery does, but hands each one
// to fn in the order of the query instead of storing them: key and value
// are valid during the call only. Costs memory for the longest pair, so a
// handler that keeps few of the pairs stays small however long the query.
void VisitQuery(std::string_view raw,
                const std::function<void(std::string_view key, std::string_view value)>& fn,
                Error* firstErr = nullptr);

// VisitQuery for a reader that must tell a value it cannot decode from an
// absent one: a pair whose key decodes but whose value does not is handed
// to fn as well, with value empty and valueErr set (`invalid URL escape
// "%"`); valueErr is empty for the pairs VisitQuery hands on. Pairs whose
// key does not decode, or with a ";", are skipped as VisitQuery skips them.
void VisitQueryValues(std::string_view raw,
                      const std::function<void(std::string_view key, std::string_view value,
                                               const Error& valueErr)>& fn,
                      Error* firstErr = nullptr);

// Decodes %XX escapes; with plusAsSpace also "+" to a space. A "%" not
// followed by two hex digits gives `invalid URL escape "%.."` with the
// offending text (at most three characters).
Result<std::string> Unescape(std::string_view s, bool plusAsSpace);

// Escapes a decoded path for a URL: every byte other than letters, digits
// and -._~!$&'()*+,;=:@/ becomes %XX with upper-case hex digits.
std::string EscapePath(std::string_view path);

}  // namespace diskmon::http
