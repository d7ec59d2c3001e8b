/*
 * Implements the request and response helpers and the router that picks a handler. Router::Handle
 * parses each pattern once into literal, single-capture and rest segments. Find splits the raw
 * path at "/" before decoding each segment and tries every route, keeping the most specific one
 * for the method. It also collects the methods of all path matches to build a 405 Allow list.
 * Serve stores the chosen captures in the request before it calls the handler.
 */
#include "api/http.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/strings.h"

namespace tx::api {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two more characters, and i + 2 < size guarantees that s[i + 2] exists. A "%"
    // near the end or followed by non-hex digits is copied literally: "a%2" and "%zz" stay as they
    // are.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%2F" gives 2*16+15 = 47, the "/" character. Paths are split before
        // decoding, so that "/" stays inside its segment.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  // The name is compared ignoring ASCII case through HeaderNameLess. An absent header gives "".
  auto it = headers.find(std::string(name));
  return it == headers.end() ? "" : it->second;
}

// Splits a raw path into its segments after the leading "/", each decoded.
std::vector<std::string> PathSegments(std::string_view raw_path) {
  std::vector<std::string> out;
  if (raw_path.empty() || raw_path[0] != '/') return out;
  raw_path.remove_prefix(1);
  // Each part is decoded only after the split, so an escaped slash never creates a new segment.
  for (const std::string& part : Split(raw_path, "/")) out.push_back(PathUnescape(part));
  return out;
}

}  // namespace

bool HeaderNameLess::operator()(const std::string& a, const std::string& b) const {
  // Both characters are lowered before they are compared, so "Content-Type" and "content-type" are
  // equivalent keys in Headers.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string Request::Header(std::string_view name) const { return HeaderValue(headers, name); }

std::string_view Request::RawPath() const {
  std::string_view t = target;
  // The query starts at the first "?", and a target without one is all path.
  size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string Request::Path() const { return PathUnescape(RawPath()); }

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = t.substr(q + 1);
  // A "#" fragment is cut off before the pairs are split at "&".
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  for (const std::string& pair : Split(query, "&")) {
    size_t eq = pair.find('=');
    // Keys are decoded before they are compared, so "a%62c=1" matches the name "abc". The first
    // matching pair wins, and a key with no "=" gives "".
    std::string key = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (key != name) continue;
    return eq == std::string::npos ? "" : QueryUnescape(std::string_view(pair).substr(eq + 1));
  }
  return "";
}

void Response::SetHeader(const std::string& name, std::string value) {
  // Erasing first removes every value under that name in any letter case, so exactly one value
  // remains.
  headers.erase(name);
  headers.emplace(name, std::move(value));
}

std::string Response::Header(std::string_view name) const { return HeaderValue(headers, name); }

void WriteNotFound(Response& res) {
  res.status = 404;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

// ---- Router

void Router::Handle(std::string method, std::string pattern, HttpHandler handler) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  std::string_view p = pattern;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  for (const std::string& part : Split(p, "/")) {
    Segment s;
    // Only a braced segment is a capture. "{id}" captures one segment named id, and "{p...}"
    // captures the rest of the path under the name p.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string name = part.substr(1, part.size() - 2);
      if (EndsWith(name, "...")) {
        s.kind = Segment::kRest;
        s.text = name.substr(0, name.size() - 3);
      } else {
        s.kind = Segment::kOne;
        s.text = name;
      }
    } else {
      s.kind = Segment::kLiteral;
      s.text = part;
    }
    r.segments.push_back(std::move(s));
  }
  routes_.push_back(std::move(r));
}

bool Router::Matches(const Route& r, const std::vector<std::string>& path,
                     std::map<std::string, std::string>* params) {
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const Segment& s = r.segments[i];
    if (s.kind == Segment::kRest) {
      // The rest capture joins every remaining decoded segment with "/", possibly none. With
      // pattern "files/{p...}", path files/a/b gives p = "a/b", and path files gives p = "".
      std::vector<std::string> rest(path.begin() + std::min(i, path.size()), path.end());
      (*params)[s.text] = Join(rest, "/");
      return true;
    }
    if (i >= path.size()) return false;
    if (s.kind == Segment::kLiteral) {
      if (path[i] != s.text) return false;
    } else {
      // An empty segment, as in "a//b", never fills a single capture.
      if (path[i].empty()) return false;
      (*params)[s.text] = path[i];
    }
  }
  // Without a rest segment the lengths must agree, so "a/{x}" does not match a/b/c.
  return r.segments.size() == path.size();
}

bool Router::MoreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) {
      // The enum order kLiteral < kOne < kRest makes the smaller kind the more specific one at the
      // first position where the kinds differ.
      return a.segments[i].kind < b.segments[i].kind;
    }
  }
  return false;
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  std::vector<std::string> path = PathSegments(raw_path);
  Match best;
  std::set<std::string> methods;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    std::map<std::string, std::string> params;
    if (!Matches(r, path, &params)) continue;
    methods.insert(r.method);
    // Every GET route whose path matches also puts HEAD into the Allow list.
    if (r.method == "GET") methods.insert("HEAD");
    bool method_ok = r.method == method || (method == "HEAD" && r.method == "GET");
    if (!method_ok) continue;
    // MoreSpecific returns false on a tie, so among equally specific routes the one registered
    // first is kept.
    if (best.route < 0 || MoreSpecific(r, routes_[best.route])) {
      best.route = static_cast<int>(i);
      best.params = std::move(params);
    }
  }
  // Allow is filled only when no route suits the method but some route matched the path. std::set
  // keeps the names sorted and free of duplicates, as in "GET, HEAD, POST".
  if (best.route < 0 && !methods.empty()) {
    best.allow = Join(std::vector<std::string>(methods.begin(), methods.end()), ", ");
  }
  return best;
}

void Router::Serve(Request& req, Response& res) const {
  Match m = Find(req.method, req.RawPath());
  if (m.route >= 0) {
    // The captures are moved into the request so the handler can read them through Param.
    req.params = std::move(m.params);
    routes_[m.route].handler(req, res);
    return;
  }
  if (m.allow.empty()) return WriteNotFound(res);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Allow", m.allow);
  res.status = 405;
  res.body = "Method Not Allowed\n";
}

// ---- Addresses

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  // The last colon splits the address, so "[::1]:80" gives host "::1" and port "80", and ":80"
  // gives an empty host. The brackets are removed only when they enclose the whole host part.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return true;
}

}  // namespace tx::api
