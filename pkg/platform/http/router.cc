#include "pkg/platform/http/router.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/platform/http/query.h"

namespace diskmon::http {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The path starts with "/".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path[0] != '/') return segs;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

std::string toggleTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  std::string toggled(path);
  toggled.push_back('/');
  return toggled;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void redirect(const Request& req, Response& resp, std::string_view path, int code) {
  std::string location = EscapePath(path);
  if (!req.rawQuery.empty()) location.append("?").append(req.rawQuery);
  resp.status = code;
  resp.headers.Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (req.method == "GET") {
    resp.body = fmt::format("<a href=\"{}\">{}</a>.\n", htmlEscape(location), StatusText(code));
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailing = !path.empty() && path.back() == '/';
  std::string rooted;
  if (path.empty() || path[0] != '/') rooted.push_back('/');
  rooted.append(path);
  for (std::string_view seg : splitPath(rooted)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) clean.push_back('/');
    clean.append(out[i]);
  }
  if (trailing && clean.size() > 1) clean.push_back('/');
  return clean;
}

void Router::Handle(std::string_view method, std::string_view path, Handler handler) {
  Route route{std::string(method), {}, std::move(handler)};
  for (std::string_view seg : splitPath(path)) {
    if (!seg.empty() && seg[0] == ':') {
      route.segments.push_back({true, std::string(seg.substr(1))});
    } else {
      route.segments.push_back({false, std::string(seg)});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::match(const Route& route, const std::vector<std::string_view>& segs, bool ignoreCase,
                   std::vector<PathParam>* params) {
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.param) {
      if (segs[i].empty()) return false;
    } else if (ignoreCase ? !EqualFold(s.text, segs[i]) : s.text != segs[i]) {
      return false;
    }
  }
  if (params != nullptr) {
    params->clear();
    for (size_t i = 0; i < segs.size(); ++i) {
      if (route.segments[i].param)
        params->push_back({route.segments[i].text, std::string(segs[i])});
    }
  }
  return true;
}

std::string Router::pathFor(const Route& route, const std::vector<std::string_view>& segs) {
  std::string path;
  for (size_t i = 0; i < segs.size(); ++i) {
    path.push_back('/');
    path.append(route.segments[i].param ? segs[i] : std::string_view(route.segments[i].text));
  }
  return path;
}

std::optional<std::string> Router::fixedPath(std::string_view method, std::string_view path) const {
  auto ofMethod = [&](const Route& r) { return method.empty() || r.method == method; };
  std::string toggled = toggleTrailingSlash(path);
  std::vector<std::string_view> segs = splitPath(toggled);
  for (const Route& r : routes_) {
    if (ofMethod(r) && match(r, segs, false, nullptr)) return toggled;
  }
  std::string clean = CleanPath(path);
  for (const std::string& candidate : {clean, toggleTrailingSlash(clean)}) {
    segs = splitPath(candidate);
    for (const Route& r : routes_) {
      if (!ofMethod(r) || !match(r, segs, true, nullptr)) continue;
      std::string fixed = pathFor(r, segs);
      if (fixed != path) return fixed;
    }
  }
  return std::nullopt;
}

std::string Router::allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string_view> methods;
  std::vector<std::string_view> segs = splitPath(path);
  for (const Route& r : routes_) {
    if (r.method == method) continue;
    if (path == "*" || match(r, segs, false, nullptr)) methods.push_back(r.method);
  }
  if (methods.empty()) return {};
  methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (std::string_view m : methods) {
    if (!allow.empty()) allow += ", ";
    allow.append(m);
  }
  return allow;
}

void Router::ServeHTTP(Request& req, Response& resp) const {
  std::vector<std::string_view> segs = splitPath(req.path);
  // HEAD is served by the GET routes; the server sends their headers alone.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  for (const Route& r : routes_) {
    if (r.method == method && match(r, segs, false, &req.params)) {
      r.handler(req, resp);
      return;
    }
  }
  bool redirectable = req.method != "CONNECT" && req.path != "/";
  int redirectCode = method == "GET" ? 301 : 307;
  // A route of the request's own method comes first.
  if (redirectable) {
    if (std::optional<std::string> fixed = fixedPath(method, req.path)) {
      redirect(req, resp, *fixed, redirectCode);
      return;
    }
  }
  if (std::string allow = allowed(req.path, method); !allow.empty()) {
    resp.headers.Set("Allow", allow);
    if (req.method == "OPTIONS") {
      resp.status = 200;
    } else {
      WriteError(resp, StatusText(405), 405);
    }
    return;
  }
  // Then a route of any method: the redirected request then gets its 405.
  if (redirectable) {
    if (std::optional<std::string> fixed = fixedPath("", req.path)) {
      redirect(req, resp, *fixed, redirectCode);
      return;
    }
  }
  NotFound(resp);
}

Handler Router::AsHandler() const {
  return [this](Request& req, Response& resp) { ServeHTTP(req, resp); };
}

}  // namespace diskmon::http
