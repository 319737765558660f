/*
 * Keeps header fields as a list in the order they were added, searched from the front without
 * regard to case, so one name may occur several times. Set is built from Del and Add, and
 * WriteError uses these methods to turn a response that may already be partly filled into a
 * plain-text error.
 */
#include "pkg/platform/http/message.h"

#include <algorithm>

namespace diskmon::http {

// A missing name and an empty value both give an empty view; Has tells them apart. The view points
// into the stored field, so use it before the header changes.
std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  // Del removes all fields of this name, so one is left, now last in the list. name and value must
  // not be views into this header, since Del could invalidate them before Add copies them.
  Del(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view Request::Param(std::string_view name) const {
  for (const PathParam& p : params) {
    // Unlike header names, parameter names must match in case; the first match wins.
    if (p.name == name) return p.value;
  }
  return {};
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // A code not listed gives an empty view, so callers must cope with having no text.
      return {};
  }
}

void WriteError(Response& resp, std::string_view text, int code) {
  resp.status = code;
  // The new body is plain text: an encoding left from a compressed answer would make the client
  // try to decompress it.
  resp.headers.Del("Content-Encoding");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body.assign(text);
  resp.body.push_back('\n');
}

void NotFound(Response& resp) { WriteError(resp, "404 page not found", 404); }

}  // namespace diskmon::http
