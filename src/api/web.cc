/*
 * Serves the packed web files: Serve turns the request path into a file name, redirects
 * ".../index.html" to its folder, finds the file with Find, and takes the content type from the
 * file's own type or, when that is empty, from ContentTypeFor's extension table.
 */
#include "api/web.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace tx::api {

// A linear scan; with duplicate paths the first entry wins.
const WebFile* WebFiles::Find(std::string_view path) const {
  for (const WebFile& f : files_) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

void WebFiles::Serve(const Request& req, Response& res) const {
  res.SetHeader("Cache-Control", "no-cache");
  std::string path = req.Path();
  if (EndsWith(path, "/index.html")) {
    res.status = 301;
    // Keeps the trailing slash: "/a/index.html" (13 characters) minus 10 gives "/a/".
    res.SetHeader("Location", path.substr(0, path.size() - std::string_view("index.html").size()));
    return;
  }
  // Drops the leading "/", so "/" becomes "" and then "index.html", and "/docs/" becomes
  // "docs/index.html".
  std::string name = path.empty() ? "" : path.substr(1);
  if (name.empty() || EndsWith(name, "/")) name += "index.html";
  const WebFile* f = Find(name);
  if (f == nullptr) return WriteNotFound(res);
  res.status = 200;
  res.SetHeader("Content-Type",
                f->type.empty() ? std::string(ContentTypeFor(f->path)) : std::string(f->type));
  res.fixed_body = f->bytes;
}

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The name is lowered before comparing, so "LOGO.PNG" gets "image/png".
    if (EndsWith(AsciiLower(name), ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace tx::api
